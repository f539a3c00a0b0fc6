#pragma once
// WebAssembly text of output filters for the tests and the benchmark: a
// module around a filter body, and an upper-casing filter (wat2wasm builds
// them).
#include <string>

namespace pelk_tmux::output_filters::samples {

// Module text for filters: a memory, a buffer at 1024 that grows the memory
// to fit, and a filter function with locals $i and $c whose body is given.
inline std::string filterModule(const std::string& filter_body, const std::string& extra = "",
                                const std::string& memory = "(memory (export \"memory\") 1)")
{
    return "(module\n" + extra + "\n" + memory + R"(
  (func (export "ombrel_buffer_v1") (param $n i32) (result i32)
    (local $need i32)
    (local.set $need (i32.add (i32.const 1024) (local.get $n)))
    (if (i32.gt_u (local.get $need) (i32.mul (memory.size) (i32.const 65536)))
      (then (drop (memory.grow (i32.sub (i32.div_u (i32.add (local.get $need) (i32.const 65535))
                                                   (i32.const 65536))
                                        (memory.size))))))
    (i32.const 1024))
  (func (export "ombrel_filter_v1") (param $p i32) (param $len i32) (param $cap i32) (param $cl i32)
                                    (param $cols i32) (param $rows i32) (result i32)
    (local $i i32) (local $c i32)
)" + filter_body + "))\n";
}

// Upper-cases letters outside escape sequences (an ESC and the bytes up to a
// final byte 0x40-0x7e other than "[").
inline const std::string kUpperCaseBody = R"(
    (local $at i32) (local $end i32)
    (local.set $at (local.get $p))
    (local.set $end (i32.add (local.get $p) (local.get $len)))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $at) (local.get $end)))
        (local.set $c (i32.load8_u (local.get $at)))
        (local.set $at (i32.add (local.get $at) (i32.const 1)))
        (if (i32.eq (local.get $c) (i32.const 27))
          (then
            (block $sequence_end
              (loop $sequence
                (br_if $sequence_end (i32.ge_u (local.get $at) (local.get $end)))
                (local.set $c (i32.load8_u (local.get $at)))
                (local.set $at (i32.add (local.get $at) (i32.const 1)))
                (br_if $sequence (i32.or (i32.eq (local.get $c) (i32.const 91))
                                         (i32.ge_u (i32.sub (local.get $c) (i32.const 64)) (i32.const 63))))))
            (br $next)))
        (if (i32.lt_u (i32.sub (local.get $c) (i32.const 97)) (i32.const 26))
          (then (i32.store8 (i32.sub (local.get $at) (i32.const 1)) (i32.sub (local.get $c) (i32.const 32)))))
        (br $next)))
    (local.get $len))";

}  // namespace pelk_tmux::output_filters::samples
