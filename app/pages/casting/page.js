// The casting window's page: the viewer alone, full size. The window's
// options (paused, and for a Ghost Cast its shortcut, recording size and
// generation) are set by the app before this runs.
import { createViewer } from '/casting/viewer.js';

const options = window.__OMBREL_VIEWER_POPOUT__ || { paused: false };
window.__ombrelViewer = createViewer({ root: document.getElementById('viewer'), popout: options });
