;; A small module for `wasm info` and `wasm validate`: two imported functions and an imported
;; table, an own memory of 2 to 16 pages, and three exports of which two are functions.
;; Rebuild with: wat2wasm interface.wat -o interface.wasm
(module
  (import "env" "log" (func $log (param i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "env" "table" (table 1 funcref))
  (memory $mem 2 16)
  (func $add (param i32 i32) (result i32)
    local.get 0
    local.get 1
    i32.add)
  (func $run
    i32.const 7
    call $log)
  (export "add" (func $add))
  (export "memory" (memory $mem))
  (export "run" (func $run)))
