// A stand-in for the agent script, run by the JavaScript runtime the service
// picks: JSON lines on standard input and output. Each run reports one status
// and ends with a summary that says which runtime ran which script, where.
'use strict';
const readline = require('readline');

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const message = JSON.parse(line);
  if (message.type !== 'run') return;
  send({ type: 'progress', id: message.id, kind: 'status', text: 'Running in ' + process.release.name });
  send({
    type: 'done',
    id: message.id,
    summary: JSON.stringify({ runtime: process.execPath, script: __filename, home: process.cwd(), cwd: message.cwd }),
  });
});
