// Loader for the application's WebAssembly module.
//
// odin.runWasm(url, outputElement) fetches and instantiates the module with
// the imports below, runs its start function and resolves once it has run.
// Text the module writes to standard output is appended to outputElement;
// standard error is appended inside <span class="stderr"> so that it stands
// out. All text is added as text nodes, never parsed as HTML.
"use strict";
(function (global) {
  const STDOUT = 1;
  const STDERR = 2;

  class WasmMemory {
    constructor() {
      this.memory = null;
    }
    bytes(ptr, len) {
      return new Uint8Array(this.memory.buffer, ptr, len);
    }
  }

  // One streaming decoder per descriptor keeps multi-byte characters that
  // are split across two writes intact.
  function makeWriter(outputElement) {
    const decoders = new Map();
    return function write(fd, bytes) {
      if (fd !== STDOUT && fd !== STDERR) {
        throw new Error("write to unknown file descriptor " + fd);
      }
      if (!decoders.has(fd)) decoders.set(fd, new TextDecoder("utf-8"));
      const text = decoders.get(fd).decode(bytes, { stream: true });
      if (text === "" || !outputElement) return;
      if (fd === STDERR) {
        const span = document.createElement("span");
        span.className = "stderr";
        span.textContent = text;
        outputElement.appendChild(span);
      } else {
        outputElement.appendChild(document.createTextNode(text));
      }
    };
  }

  function defaultImports(mem, write) {
    return {
      odin_env: {
        write(fd, ptr, len) {
          // Copy first: the module's memory may grow (and detach) later.
          write(fd, mem.bytes(ptr, len).slice());
        },
        trap() {
          throw new Error("the WebAssembly module trapped");
        },
        abort() {
          throw new Error("the WebAssembly module aborted");
        },
        time_now() {
          return BigInt(Date.now()) * 1000000n;
        },
        rand_bytes(ptr, len) {
          crypto.getRandomValues(mem.bytes(ptr, len));
        },
      },
    };
  }

  async function instantiate(url, imports) {
    const response = await fetch(url, { credentials: "same-origin" });
    if (!response.ok) {
      throw new Error("fetching " + url + " failed: " + response.status + " " + response.statusText);
    }
    if (WebAssembly.instantiateStreaming &&
        (response.headers.get("Content-Type") || "").startsWith("application/wasm")) {
      return WebAssembly.instantiateStreaming(response, imports);
    }
    return WebAssembly.instantiate(await response.arrayBuffer(), imports);
  }

  async function runWasm(url, outputElement) {
    const mem = new WasmMemory();
    const write = makeWriter(outputElement);
    const { instance } = await instantiate(url, defaultImports(mem, write));
    const exports = instance.exports;
    if (!(exports.memory instanceof WebAssembly.Memory)) {
      throw new Error("the WebAssembly module exports no memory");
    }
    mem.memory = exports.memory;
    if (typeof exports._start !== "function") {
      throw new Error("the WebAssembly module has no _start function");
    }
    exports._start();
    if (typeof exports._end === "function") exports._end();
  }

  global.odin = { runWasm };
})(globalThis);
