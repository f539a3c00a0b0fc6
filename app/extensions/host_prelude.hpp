#pragma once
// The JavaScript the extension host evaluates before any extension code: the
// console, timers, text encoding, our CommonJS loader with its TypeScript and
// ES module transpiling, and the "ombrel" module over the host's natives.
#include <string_view>

namespace ombrel_desktop::extensions::runner {

inline constexpr std::string_view kHostPrelude = R"JS((function (native, runtimeDir, extensionDir) {
  "use strict";
  const g = globalThis;

  // console: one line per call, stdout for log/info/debug, stderr for warn/error.
  const show = (v) => {
    if (typeof v === "string") return v;
    if (v instanceof Error) return v.stack ? `${v.name}: ${v.message}\n${v.stack}` : String(v);
    if (typeof v === "function" || typeof v === "symbol" || v === undefined) return String(v);
    try {
      const s = JSON.stringify(v, null, 2);
      return s === undefined ? String(v) : s;
    } catch (e) {
      return String(v);
    }
  };
  const line = (args) => Array.prototype.map.call(args, show).join(" ") + "\n";
  g.console = {
    log() { native.write(1, line(arguments)); },
    info() { native.write(1, line(arguments)); },
    debug() { native.write(1, line(arguments)); },
    warn() { native.write(2, line(arguments)); },
    error() { native.write(2, line(arguments)); },
  };

  // Timers run on the host's main loop; the process ends once none is left.
  let nextTimer = 1;
  const timers = new Map();
  const arm = (fn, ms, args, repeat) => {
    if (typeof fn !== "function") throw new TypeError("The callback must be a function.");
    const id = nextTimer++;
    timers.set(id, { fn, args, repeat });
    native.setTimer(id, Math.max(0, Number(ms) || 0), repeat);
    return id;
  };
  g.setTimeout = (fn, ms, ...args) => arm(fn, ms, args, false);
  g.setInterval = (fn, ms, ...args) => arm(fn, ms, args, true);
  g.clearTimeout = g.clearInterval = (id) => {
    if (timers.delete(id)) native.clearTimer(id);
  };
  g.__ombrelFireTimer = (id) => {
    const t = timers.get(id);
    if (!t) return;
    if (!t.repeat) timers.delete(id);
    t.fn(...t.args);
  };
  g.queueMicrotask = (fn) => { Promise.resolve().then(fn); };

  // UTF-8 text encoding.
  class TextEncoder {
    get encoding() { return "utf-8"; }
    encode(text = "") {
      const s = String(text);
      const out = [];
      for (let i = 0; i < s.length; i++) {
        let c = s.codePointAt(i);
        if (c > 0xffff) i++;
        if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
        if (c < 0x80) out.push(c);
        else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
        else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
        else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
      return new Uint8Array(out);
    }
  }
  class TextDecoder {
    get encoding() { return "utf-8"; }
    decode(bytes) {
      if (bytes === undefined) return "";
      const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes.buffer || bytes);
      let out = "";
      for (let i = 0; i < b.length; ) {
        const c = b[i];
        const len = c < 0x80 ? 1 : c >> 5 === 6 ? 2 : c >> 4 === 14 ? 3 : c >> 3 === 30 ? 4 : 0;
        let cp = len === 1 ? c : c & (0xff >> (len + 1));
        let ok = len > 0 && i + len <= b.length;
        for (let k = 1; ok && k < len; k++) {
          ok = (b[i + k] & 0xc0) === 0x80;
          cp = (cp << 6) | (b[i + k] & 63);
        }
        if (ok && len > 1) ok = cp >= [0, 0, 0x80, 0x800, 0x10000][len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        if (ok) { out += String.fromCodePoint(cp); i += len; } else { out += "\ufffd"; i += 1; }
      }
      return out;
    }
  }
  g.TextEncoder = TextEncoder;
  g.TextDecoder = TextDecoder;

  // Paths.
  const normalize = (path) => {
    const parts = [];
    for (const part of path.split("/")) {
      if (part === "" || part === ".") continue;
      if (part === "..") parts.pop();
      else parts.push(part);
    }
    return "/" + parts.join("/");
  };
  const dirname = (path) => path.slice(0, path.lastIndexOf("/")) || "/";
  const join = (base, rel) => normalize(rel.startsWith("/") ? rel : base + "/" + rel);

  // The "ombrel" module: plain objects over the host's natives.
  const parsed = (text) => JSON.parse(text);
  const builtins = new Map([
    ["ombrel", () => ({
      quest: {
        getState: () => parsed(native.questState()),
        setAppearance: (appearance) => {
          let text;
          try { text = JSON.stringify(appearance); } catch (e) { text = undefined; }
          native.questSetAppearance(text === undefined ? "null" : text);
        },
      },
      desktop: { helper: (name) => native.desktopHelper(String(name)) },
      speech: { getStatus: (recognizer) => parsed(native.speechStatus(String(recognizer))) },
    })],
  ]);
  const builtinExports = new Map();

  // Module resolution: relative and absolute paths, node_modules, package.json "main", index files.
  const scriptExtensions = [".ts", ".tsx", ".mts", ".js", ".mjs", ".jsx", ".cjs", ".json"];
  const asFile = (path) => {
    if (native.kind(path) === "file") return path;
    for (const ext of scriptExtensions) if (native.kind(path + ext) === "file") return path + ext;
    return null;
  };
  const asDirectory = (path) => {
    if (native.kind(path) !== "dir") return null;
    const manifest = path + "/package.json";
    if (native.kind(manifest) === "file") {
      // A manifest that resolves outside is not read: the folder is not a module.
      if (!allowed(native.realpath(manifest))) return null;
      const main = JSON.parse(native.readFile(manifest)).main;
      if (typeof main === "string" && main) {
        const found = asFile(join(path, main)) || asIndex(join(path, main));
        if (found) return found;
      }
    }
    return asIndex(path);
  };
  const asIndex = (path) => {
    for (const ext of scriptExtensions) if (native.kind(path + "/index" + ext) === "file") return path + "/index" + ext;
    return null;
  };
  // Modules come only from the extension's own folder and the host's runtime,
  // both given as resolved paths; what a request resolves to is compared
  // after its links are resolved too.
  const inside = (path, root) => path === root || path.startsWith(root === "/" ? "/" : root + "/");
  const allowed = (path) => inside(path, extensionDir) || inside(path, runtimeDir);
  const resolve = (request, fromDir) => {
    const candidates = [];
    if (request.startsWith("./") || request.startsWith("../") || request.startsWith("/") || request === "." || request === "..") {
      candidates.push(join(fromDir, request));
    } else {
      for (let dir = fromDir; allowed(dir); dir = dirname(dir)) {
        if (!dir.endsWith("/node_modules")) candidates.push(join(join(dir, "node_modules"), request));
        if (dir === "/") break;
      }
      candidates.push(join(runtimeDir + "/node_modules", request));
    }
    for (const path of candidates) {
      if (!allowed(path)) continue;
      const found = asFile(path) || asDirectory(path);
      if (!found) continue;
      const real = native.realpath(found);
      if (allowed(real)) return real;
    }
    throw new Error(`Cannot find module '${request}' from '${fromDir}'`);
  };

  // TypeScript, JSX and ES modules become CommonJS through sucrase, loaded only
  // when a file is not in the transpile cache yet.
  let sucrase = null;
  let sucraseVersion = null;
  const transformsFor = (path) => {
    if (path.endsWith(".ts") || path.endsWith(".mts")) return ["typescript", "imports"];
    if (path.endsWith(".tsx")) return ["typescript", "jsx", "imports"];
    if (path.endsWith(".jsx")) return ["jsx", "imports"];
    return ["imports"];
  };
  const transpile = (path, source) => {
    const transforms = transformsFor(path);
    if (sucraseVersion === null)
      sucraseVersion = JSON.parse(native.readFile(runtimeDir + "/node_modules/sucrase/package.json")).version;
    const key = native.sha256(`${sucraseVersion}\n${transforms.join(",")}\n${source}`);
    const cached = native.readCache(key);
    if (cached !== null) return cached;
    if (sucrase === null) sucrase = requireFrom(runtimeDir, "sucrase");
    const code = sucrase.transform(source, { transforms, filePath: path, production: true }).code;
    native.writeCache(key, code);
    return code;
  };

  const cache = new Map();
  const trusted = (path) => path.startsWith(runtimeDir + "/");
  const load = (path) => {
    const known = cache.get(path);
    if (known) return known;
    const module = { id: path, filename: path, exports: {}, loaded: false, done: Promise.resolve(), error: undefined };
    cache.set(path, module);
    const source = native.readFile(path);
    if (path.endsWith(".json")) {
      module.exports = JSON.parse(source);
      module.loaded = true;
      return module;
    }
    const require = makeRequire(dirname(path));
    if (trusted(path)) {
      // The runtime's own packages are plain CommonJS.
      const fn = native.evaluate(`(function (exports, require, module, __filename, __dirname) {${source}\n})`, path);
      fn.call(module.exports, module.exports, require, module, path, dirname(path));
    } else {
      // Extension code may await at its top level; errors before its first
      // await still reach the caller of require() at once.
      const code = transpile(path, source);
      const fn = native.evaluate(
        `(async function (exports, require, module, __filename, __dirname) {try {${code}\n} catch (e) { module.error = e; throw e; }})`, path);
      module.done = fn.call(module.exports, module.exports, require, module, path, dirname(path));
      module.done.catch(() => {});
      if (module.error !== undefined) {
        cache.delete(path);
        throw module.error;
      }
    }
    module.loaded = true;
    return module;
  };
  const requireFrom = (dir, request) => {
    if (builtins.has(request)) {
      if (!builtinExports.has(request)) builtinExports.set(request, builtins.get(request)());
      return builtinExports.get(request);
    }
    return load(resolve(request, dir)).exports;
  };
  const makeRequire = (dir) => {
    const require = (request) => requireFrom(dir, String(request));
    require.resolve = (request) => (builtins.has(request) ? request : resolve(String(request), dir));
    require.cache = cache;
    return require;
  };

  // Imports a module by path and waits for its evaluation, top-level await included.
  g.__ombrelImport = async (path) => {
    const module = load(native.realpath(path));
    await module.done;
    return module.exports;
  };

  // Records how a promise settles for the host's main loop.
  g.__ombrelWatch = (promise) => {
    const state = { settled: false, error: null };
    Promise.resolve(promise).then(
      () => { state.settled = true; },
      (e) => { state.settled = true; state.error = e instanceof Error && e.stack ? `${e.name}: ${e.message}\n${e.stack}` : (e instanceof Error ? `${e.name}: ${e.message}` : String(e)); });
    return state;
  };
}))JS";

// The invocation of a command or window drop provider, evaluated as a module.
inline constexpr std::string_view kInvocationBootstrap = R"JS((async () => {
  const invocation = globalThis.__ombrelInvocation;
  const entry = globalThis.__ombrelEntry;
  delete globalThis.__ombrelInvocation;
  delete globalThis.__ombrelEntry;
  const commands = new Map();
  const providers = new Map();
  const subscriptions = [];
  const registration = (registry) => (id, handler) => {
    if (registry.has(id) || typeof handler !== "function") throw new Error(`Invalid or duplicate handler: ${id}`);
    registry.set(id, handler);
    return { dispose: () => { registry.delete(id); } };
  };
  const context = {
    subscriptions,
    commands: { registerCommand: registration(commands) },
    window: { registerDropProvider: registration(providers) },
  };
  const module = await globalThis.__ombrelImport(entry);
  try {
    if (typeof module.activate !== "function") throw new Error("The extension has no activate function.");
    await module.activate(context);
    if (invocation.provider !== undefined) {
      const { id, input } = invocation.provider;
      const provider = providers.get(id);
      if (provider === undefined) throw new Error(`Extension did not register window drop provider ${id}`);
      const value = await provider(input);
      globalThis.__ombrelResult = value === undefined || value === null ? null : value;
    } else {
      const handler = commands.get(invocation.command);
      if (handler === undefined) throw new Error(`Extension did not register command ${invocation.command}`);
      await handler();
    }
  } finally {
    try {
      if (typeof module.deactivate === "function") await module.deactivate();
    } finally {
      for (let i = subscriptions.length - 1; i >= 0; i--) {
        const s = subscriptions[i];
        if (s && typeof s.dispose === "function") s.dispose();
      }
    }
  }
})())JS";

}  // namespace ombrel_desktop::extensions::runner
