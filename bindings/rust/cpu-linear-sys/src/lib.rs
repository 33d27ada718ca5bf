//! The C interface of cpu_linear (`cpu_linear.h`) and of its encoders
//! (`cpu_linear_encoders.h`), declared by hand.  The tests read both headers
//! and check every constant, the record's layout and every function's
//! parameter count against these declarations.
#![allow(non_camel_case_types)]

use std::os::raw::{c_char, c_void};

pub const WEIGHT_KIND_QUANT: i32 = 0;
pub const WEIGHT_KIND_INT8: i32 = 1;
pub const WEIGHT_KIND_FP8: i32 = 2;
pub const WEIGHT_KIND_FP4: i32 = 3;

pub const CPU_LINEAR_F16: i32 = 1;
pub const CPU_LINEAR_Q4_0: i32 = 2;
pub const CPU_LINEAR_Q4_1: i32 = 3;
pub const CPU_LINEAR_Q5_0: i32 = 6;
pub const CPU_LINEAR_Q5_1: i32 = 7;
pub const CPU_LINEAR_Q8_0: i32 = 8;
pub const CPU_LINEAR_Q2_K: i32 = 10;
pub const CPU_LINEAR_Q3_K: i32 = 11;
pub const CPU_LINEAR_Q4_K: i32 = 12;
pub const CPU_LINEAR_Q5_K: i32 = 13;
pub const CPU_LINEAR_Q6_K: i32 = 14;
pub const CPU_LINEAR_IQ2_XXS: i32 = 16;
pub const CPU_LINEAR_IQ2_XS: i32 = 17;
pub const CPU_LINEAR_IQ3_XXS: i32 = 18;
pub const CPU_LINEAR_IQ1_S: i32 = 19;
pub const CPU_LINEAR_IQ4_NL: i32 = 20;
pub const CPU_LINEAR_IQ3_S: i32 = 21;
pub const CPU_LINEAR_IQ2_S: i32 = 22;
pub const CPU_LINEAR_IQ4_XS: i32 = 23;
pub const CPU_LINEAR_IQ1_M: i32 = 29;
pub const CPU_LINEAR_BF16: i32 = 30;
pub const CPU_LINEAR_TQ1_0: i32 = 34;
pub const CPU_LINEAR_TQ2_0: i32 = 35;
pub const CPU_LINEAR_MXFP4: i32 = 39;
pub const CPU_LINEAR_NVFP4: i32 = 40;
pub const CPU_LINEAR_Q1_0: i32 = 41;
pub const CPU_LINEAR_Q2_0: i32 = 42;
pub const CPU_LINEAR_T128: i32 = 143;

pub const CPU_LINEAR_FP8_E4M3: i32 = 0;
pub const CPU_LINEAR_FP8_E5M2: i32 = 1;

pub const CPU_LINEAR_FP4_LOW_FIRST: i32 = 0;
pub const CPU_LINEAR_FP4_HIGH_FIRST: i32 = 1;

pub const CPU_LINEAR_ACTIVATIONS_FLOAT: i32 = 0;
pub const CPU_LINEAR_ACTIVATIONS_Q8_K: i32 = 1;
pub const CPU_LINEAR_ACTIVATIONS_Q8_0: i32 = 2;
pub const CPU_LINEAR_ACTIVATIONS_Q8_1: i32 = 3;
pub const CPU_LINEAR_ACTIVATIONS_F16: i32 = 4;
pub const CPU_LINEAR_ACTIVATIONS_BF16: i32 = 5;

/// One weight matrix and its output: 48 bytes.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct linear_item {
    pub weights: *const c_void,
    pub scales: *const c_void,
    pub out: *mut f32,
    pub rows: i64,
    pub kind: i32,
    pub format: i32,
    pub global_scale: f32,
    pub reserved: u32,
}

/// What the encoders' library says of one encoding: 56 bytes.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct cpu_linear_encoding_info {
    pub name: *const c_char,
    pub label: *const c_char,
    pub kind: i32,
    pub format: i32,
    pub block_elems: i32,
    pub block_bytes: i32,
    pub k_multiple: i32,
    pub activations: i32,
    pub scale_block_elems: i32,
    pub scale_tile_rows: i32,
    pub scale_tile_blocks: i32,
    pub reserved: i32,
}

extern "C" {
    // libcpu_linear.so
    pub fn cpu_linear(x: *const f32, m: i64, k: i64, n_items: i32, items: *const linear_item, n_threads: i32) -> i32;
    pub fn cpu_linear_supported(kind: i32, format: i32) -> i32;

    // libcpu_linear_encoders.so
    pub fn cpu_linear_weight_bytes(kind: i32, format: i32, rows: i64, k: i64) -> i64;
    pub fn cpu_linear_fp4_scale_bytes(rows: i64, k: i64) -> i64;
    pub fn cpu_linear_fp4_scale_offsets(rows: i64, k: i64, offsets: *mut i64) -> i32;
    pub fn cpu_linear_encoding_count() -> i32;
    pub fn cpu_linear_describe_encoding(index: i32, info: *mut cpu_linear_encoding_info) -> i32;
    pub fn cpu_linear_fp8_from_float(src: *const f32, n: i64, format: i32, dst: *mut u8) -> i32;
    pub fn cpu_linear_encode_int8(w: *const f32, rows: i64, k: i64, codes: *mut i8, row_scales: *mut f32) -> i32;
    pub fn cpu_linear_encode_fp8(w: *const f32, rows: i64, k: i64, format: i32, codes: *mut u8,
                                 row_scales: *mut f32) -> i32;
    pub fn cpu_linear_encode_fp4(w: *const f32, rows: i64, k: i64, format: i32, codes: *mut u8,
                                 block_scales: *mut u8, global_scale: *mut f32) -> i32;
    pub fn cpu_linear_encode_quant(type_: i32, w: *const f32, rows: i64, k: i64, blocks: *mut c_void) -> i32;
    pub fn cpu_linear_decode_quant(type_: i32, blocks: *const c_void, rows: i64, k: i64, w: *mut f32) -> i32;
    pub fn cpu_linear_explain(m: i64, k: i64, n_items: i32, items: *const linear_item) -> *const c_char;
}
