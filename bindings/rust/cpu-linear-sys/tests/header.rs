//! The declarations of this crate against the C headers they stand for: each
//! enumerator's value, the records' sizes and field offsets, and for every
//! function the parameter count (a parameter added or dropped in C shows
//! here).  The headers are read from the repository.
use cpu_linear_sys::*;
use std::collections::BTreeMap;
use std::mem::{size_of, MaybeUninit};

/// The offset of a field, without offset_of! (Rust 1.77): Debian 12 has 1.63.
macro_rules! field_offset {
    ($t:ty, $f:ident) => {{
        let value = MaybeUninit::<$t>::uninit();
        let base = value.as_ptr();
        unsafe { (std::ptr::addr_of!((*base).$f) as *const u8).offset_from(base as *const u8) as usize }
    }};
}

const CORE: &str = include_str!("../../../../include/cpu_linear.h");
const ENCODERS: &str = include_str!("../../../../encoders/include/cpu_linear_encoders.h");

fn strip_comments(text: &str) -> String {
    let mut out = String::new();
    let mut rest = text;
    while let Some(start) = rest.find("/*") {
        out.push_str(&rest[..start]);
        rest = &rest[start + 2..];
        rest = &rest[rest.find("*/").map_or(rest.len(), |e| e + 2)..];
    }
    out.push_str(rest);
    out
}

/// NAME = value pairs of the enums.
fn enumerators(text: &str) -> BTreeMap<String, i64> {
    let text = strip_comments(text);
    let mut found = BTreeMap::new();
    for piece in text.split(|c| c == ',' || c == '{' || c == '}' || c == '\n') {
        let piece = piece.trim();
        if let Some((name, value)) = piece.split_once('=') {
            let (name, value) = (name.trim(), value.trim());
            if name.chars().all(|c| c.is_ascii_uppercase() || c.is_ascii_digit() || c == '_') && !name.is_empty() {
                if let Ok(v) = value.parse::<i64>() {
                    found.insert(name.to_string(), v);
                }
            }
        }
    }
    found
}

/// name -> parameter count of every function declared.
fn functions(text: &str) -> BTreeMap<String, usize> {
    let text = strip_comments(text).replace('\n', " ");
    let mut found = BTreeMap::new();
    for statement in text.split(';') {
        let statement = statement.trim();
        let open = match statement.find('(') {
            Some(open) => open,
            None => continue,
        };
        let head = &statement[..open];
        let name = head.split_whitespace().last().unwrap_or("").trim_start_matches('*');
        if !name.starts_with("cpu_linear") || head.contains('#') && !head.contains("int") {
            continue;
        }
        if statement.rfind(')').is_none() {
            continue;
        }
        let inner = statement[open + 1..].split(')').next().unwrap_or("");
        let count = if inner.trim() == "void" || inner.trim().is_empty() { 0 } else { inner.split(',').count() };
        found.insert(name.to_string(), count);
    }
    found
}

#[test]
fn every_enumerator_has_its_value() {
    let mut values = enumerators(CORE);
    values.extend(enumerators(ENCODERS));
    let ours: &[(&str, i32)] = &[
        ("WEIGHT_KIND_QUANT", WEIGHT_KIND_QUANT), ("WEIGHT_KIND_INT8", WEIGHT_KIND_INT8),
        ("WEIGHT_KIND_FP8", WEIGHT_KIND_FP8), ("WEIGHT_KIND_FP4", WEIGHT_KIND_FP4),
        ("CPU_LINEAR_F16", CPU_LINEAR_F16), ("CPU_LINEAR_Q4_0", CPU_LINEAR_Q4_0), ("CPU_LINEAR_Q4_1", CPU_LINEAR_Q4_1),
        ("CPU_LINEAR_Q5_0", CPU_LINEAR_Q5_0), ("CPU_LINEAR_Q5_1", CPU_LINEAR_Q5_1), ("CPU_LINEAR_Q8_0", CPU_LINEAR_Q8_0),
        ("CPU_LINEAR_Q2_K", CPU_LINEAR_Q2_K), ("CPU_LINEAR_Q3_K", CPU_LINEAR_Q3_K), ("CPU_LINEAR_Q4_K", CPU_LINEAR_Q4_K),
        ("CPU_LINEAR_Q5_K", CPU_LINEAR_Q5_K), ("CPU_LINEAR_Q6_K", CPU_LINEAR_Q6_K), ("CPU_LINEAR_IQ2_XXS", CPU_LINEAR_IQ2_XXS),
        ("CPU_LINEAR_IQ2_XS", CPU_LINEAR_IQ2_XS), ("CPU_LINEAR_IQ3_XXS", CPU_LINEAR_IQ3_XXS), ("CPU_LINEAR_IQ1_S", CPU_LINEAR_IQ1_S),
        ("CPU_LINEAR_IQ4_NL", CPU_LINEAR_IQ4_NL), ("CPU_LINEAR_IQ3_S", CPU_LINEAR_IQ3_S), ("CPU_LINEAR_IQ2_S", CPU_LINEAR_IQ2_S),
        ("CPU_LINEAR_IQ4_XS", CPU_LINEAR_IQ4_XS), ("CPU_LINEAR_IQ1_M", CPU_LINEAR_IQ1_M), ("CPU_LINEAR_BF16", CPU_LINEAR_BF16),
        ("CPU_LINEAR_TQ1_0", CPU_LINEAR_TQ1_0), ("CPU_LINEAR_TQ2_0", CPU_LINEAR_TQ2_0), ("CPU_LINEAR_MXFP4", CPU_LINEAR_MXFP4),
        ("CPU_LINEAR_NVFP4", CPU_LINEAR_NVFP4), ("CPU_LINEAR_Q1_0", CPU_LINEAR_Q1_0), ("CPU_LINEAR_Q2_0", CPU_LINEAR_Q2_0),
        ("CPU_LINEAR_T128", CPU_LINEAR_T128),
        ("CPU_LINEAR_FP8_E4M3", CPU_LINEAR_FP8_E4M3), ("CPU_LINEAR_FP8_E5M2", CPU_LINEAR_FP8_E5M2),
        ("CPU_LINEAR_FP4_LOW_FIRST", CPU_LINEAR_FP4_LOW_FIRST), ("CPU_LINEAR_FP4_HIGH_FIRST", CPU_LINEAR_FP4_HIGH_FIRST),
        ("CPU_LINEAR_ACTIVATIONS_FLOAT", CPU_LINEAR_ACTIVATIONS_FLOAT),
        ("CPU_LINEAR_ACTIVATIONS_Q8_K", CPU_LINEAR_ACTIVATIONS_Q8_K),
        ("CPU_LINEAR_ACTIVATIONS_Q8_0", CPU_LINEAR_ACTIVATIONS_Q8_0),
        ("CPU_LINEAR_ACTIVATIONS_Q8_1", CPU_LINEAR_ACTIVATIONS_Q8_1),
        ("CPU_LINEAR_ACTIVATIONS_F16", CPU_LINEAR_ACTIVATIONS_F16),
        ("CPU_LINEAR_ACTIVATIONS_BF16", CPU_LINEAR_ACTIVATIONS_BF16),
    ];
    for (name, value) in ours {
        assert_eq!(values.get(*name), Some(&i64::from(*value)), "{name}");
    }
    // And nothing of the headers is missing here.
    for name in values.keys() {
        assert!(ours.iter().any(|(n, _)| n == name), "{name} is in the headers but not declared here");
    }
}

#[test]
fn the_records_have_the_headers_layout() {
    assert_eq!(size_of::<linear_item>(), 48);
    assert_eq!(
        [field_offset!(linear_item, weights), field_offset!(linear_item, scales), field_offset!(linear_item, out),
         field_offset!(linear_item, rows), field_offset!(linear_item, kind), field_offset!(linear_item, format),
         field_offset!(linear_item, global_scale), field_offset!(linear_item, reserved)],
        [0, 8, 16, 24, 32, 36, 40, 44]
    );
    assert!(CORE.contains("sizeof(linear_item) == 48"));
    for (field, offset) in [("weights", 0), ("scales", 8), ("out", 16), ("rows", 24), ("kind", 32), ("format", 36),
                            ("global_scale", 40), ("reserved", 44)] {
        assert!(CORE.contains(&format!("offsetof(linear_item, {field}) == {offset}")), "{field}");
    }
    assert_eq!(size_of::<cpu_linear_encoding_info>(), 56);
    assert_eq!(field_offset!(cpu_linear_encoding_info, kind), 16);
    assert_eq!(field_offset!(cpu_linear_encoding_info, reserved), 52);
}

#[test]
fn every_function_is_declared_with_its_parameter_count() {
    let mut declared = functions(CORE);
    declared.extend(functions(ENCODERS));
    let ours: &[(&str, usize)] = &[
        ("cpu_linear", 6), ("cpu_linear_supported", 2), ("cpu_linear_weight_bytes", 4),
        ("cpu_linear_fp4_scale_bytes", 2), ("cpu_linear_fp4_scale_offsets", 3), ("cpu_linear_encoding_count", 0),
        ("cpu_linear_describe_encoding", 2), ("cpu_linear_fp8_from_float", 4), ("cpu_linear_encode_int8", 5),
        ("cpu_linear_encode_fp8", 6), ("cpu_linear_encode_fp4", 7), ("cpu_linear_encode_quant", 5),
        ("cpu_linear_decode_quant", 5), ("cpu_linear_explain", 4),
    ];
    assert_eq!(declared, ours.iter().map(|(n, c)| (n.to_string(), *c)).collect(), "the headers' functions");
    // The declarations are linked: each one's address resolves.
    let addresses: [*const (); 14] = [
        cpu_linear as *const (), cpu_linear_supported as *const (), cpu_linear_weight_bytes as *const (),
        cpu_linear_fp4_scale_bytes as *const (), cpu_linear_fp4_scale_offsets as *const (),
        cpu_linear_encoding_count as *const (), cpu_linear_describe_encoding as *const (),
        cpu_linear_fp8_from_float as *const (), cpu_linear_encode_int8 as *const (),
        cpu_linear_encode_fp8 as *const (), cpu_linear_encode_fp4 as *const (),
        cpu_linear_encode_quant as *const (), cpu_linear_decode_quant as *const (), cpu_linear_explain as *const (),
    ];
    assert!(addresses.iter().all(|a| !a.is_null()));
}
