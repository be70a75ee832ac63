;; The demonstration module of the application shell. It imports the
;; loader's write function (file descriptor, address, length), writes a few
;; greeting lines to standard output from its start function and returns.
(module
  (import "odin_env" "write" (func $write (param i32 i32 i32)))
  (memory (export "memory") 1)

  (data (i32.const 1024) "Hellope from WebAssembly!\n")
  (data (i32.const 1056) "This text was written by a module running in your browser.\n")
  (data (i32.const 1120) "Welcome to Vantrel.\n")

  (func (export "_start")
    (call $write (i32.const 1) (i32.const 1024) (i32.const 26))
    (call $write (i32.const 1) (i32.const 1056) (i32.const 59))
    (call $write (i32.const 1) (i32.const 1120) (i32.const 20)))

  (func (export "_end")))
