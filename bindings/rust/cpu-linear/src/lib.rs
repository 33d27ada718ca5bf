//! A safe wrapper of cpu_linear: weight matrices as owned [`Matrix`] values
//! (encoded by the encoders' library, or taken from bytes you have, their
//! sizes checked), and [`linear`], one call for several matrices, on slices.
//!
//! ```no_run
//! use cpu_linear::{linear, Encoding, Matrix};
//! let (m, k, n) = (4, 512, 64);
//! let x = vec![0.5f32; m * k];
//! let w = vec![0.01f32; n * k];
//! let q = Matrix::encode(&w, n, k, Encoding::Q4K).unwrap();
//! let v = Matrix::encode(&w, n, k, Encoding::E4m3).unwrap();
//! let (mut out_q, mut out_v) = (vec![0f32; m * n], vec![0f32; m * n]);
//! linear(&x, m, k, &[&q, &v], &mut [&mut out_q, &mut out_v], 4).unwrap();
//! ```
use cpu_linear_sys as sys;
use std::ffi::CStr;
use std::fmt;
use std::ptr;

/// The library's encodings.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum Encoding {
    /// One signed byte per weight, a scale per row.
    Int8,
    /// FP8 E4M3, a scale per row.
    E4m3,
    /// FP8 E5M2, a scale per row.
    E5m2,
    /// NVFP4 (E2M1 codes, E4M3 block scales, a global scale), low nibble first.
    Fp4,
    /// NVFP4, high nibble first.
    Fp4HighFirst,
    Q8_0,
    Q4K,
    Q5K,
    Q6K,
    Iq3S,
    Iq2S,
    /// The library's ternary blocks of 128.
    T128,
}

impl Encoding {
    pub const ALL: [Encoding; 12] = [
        Encoding::Int8, Encoding::E4m3, Encoding::E5m2, Encoding::Fp4, Encoding::Fp4HighFirst, Encoding::Q8_0,
        Encoding::Q4K, Encoding::Q5K, Encoding::Q6K, Encoding::Iq3S, Encoding::Iq2S, Encoding::T128,
    ];

    /// The record's `kind` and `format`.
    pub fn kind_and_format(self) -> (i32, i32) {
        use Encoding::*;
        match self {
            Int8 => (sys::WEIGHT_KIND_INT8, 0),
            E4m3 => (sys::WEIGHT_KIND_FP8, sys::CPU_LINEAR_FP8_E4M3),
            E5m2 => (sys::WEIGHT_KIND_FP8, sys::CPU_LINEAR_FP8_E5M2),
            Fp4 => (sys::WEIGHT_KIND_FP4, sys::CPU_LINEAR_FP4_LOW_FIRST),
            Fp4HighFirst => (sys::WEIGHT_KIND_FP4, sys::CPU_LINEAR_FP4_HIGH_FIRST),
            Q8_0 => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_Q8_0),
            Q4K => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_Q4_K),
            Q5K => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_Q5_K),
            Q6K => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_Q6_K),
            Iq3S => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_IQ3_S),
            Iq2S => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_IQ2_S),
            T128 => (sys::WEIGHT_KIND_QUANT, sys::CPU_LINEAR_T128),
        }
    }

    /// Whether this processor can run it (AVX2, FMA and F16C).
    pub fn supported(self) -> bool {
        let (kind, format) = self.kind_and_format();
        unsafe { sys::cpu_linear_supported(kind, format) == 1 }
    }
}

/// What went wrong, said in words.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Error {
    /// Sizes or shapes that do not fit together, found before any C call.
    Shape(String),
    /// The library refused the request: the rule it broke, from
    /// `cpu_linear_explain`, or the processor or the platform.
    Refused(String),
    /// An encoder refused the weights.
    Encoder(String),
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::Shape(s) | Error::Refused(s) | Error::Encoder(s) => f.write_str(s),
        }
    }
}

impl std::error::Error for Error {}

/// The scales a matrix carries.
#[derive(Clone, Debug, PartialEq)]
pub enum Scales {
    /// Block types (their blocks hold their scales), or int8 and FP8 scaled
    /// by the global scale alone.
    None,
    /// int8 and FP8: one float per row.
    Rows(Vec<f32>),
    /// FP4: the E4M3 block scales in their tiled order.
    Blocks(Vec<u8>),
}

/// One weight matrix of `rows` rows of `k` weights, in one encoding, owning
/// its bytes and scales.
#[derive(Clone, Debug)]
pub struct Matrix {
    encoding: Encoding,
    rows: usize,
    k: usize,
    weights: Vec<u8>,
    scales: Scales,
    global_scale: f32,
}

fn to_i64(v: usize, what: &str) -> Result<i64, Error> {
    i64::try_from(v).map_err(|_| Error::Shape(format!("{what} = {v} does not fit in 64 signed bits")))
}

fn weight_bytes(encoding: Encoding, rows: usize, k: usize) -> Result<usize, Error> {
    let (kind, format) = encoding.kind_and_format();
    let n = unsafe { sys::cpu_linear_weight_bytes(kind, format, to_i64(rows, "rows")?, to_i64(k, "K")?) };
    usize::try_from(n).map_err(|_| {
        Error::Shape(format!("{encoding:?} weights cannot have {rows} rows of K = {k} (K must be a whole number of \
                              its blocks)"))
    })
}

fn fp4_scale_bytes(rows: usize, k: usize) -> Result<usize, Error> {
    let n = unsafe { sys::cpu_linear_fp4_scale_bytes(to_i64(rows, "rows")?, to_i64(k, "K")?) };
    usize::try_from(n).map_err(|_| Error::Shape(format!("FP4 weights cannot have {rows} rows of K = {k}")))
}

impl Matrix {
    /// Encodes float weights, `rows` rows of `k`, row-major: int8 and FP8
    /// with a scale per row, FP4 with its two-level scales, the block types
    /// with ggml's quantizers (and t128's own).
    pub fn encode(w: &[f32], rows: usize, k: usize, encoding: Encoding) -> Result<Matrix, Error> {
        if rows.checked_mul(k) != Some(w.len()) {
            return Err(Error::Shape(format!("{} float weights for {rows} rows of K = {k}", w.len())));
        }
        if let Some((r, c)) = w.iter().position(|v| !v.is_finite()).map(|i| (i / k, i % k)) {
            return Err(Error::Shape(format!("the float weights must be finite; weight ({r}, {c}) is not")));
        }
        let mut weights = vec![0u8; weight_bytes(encoding, rows, k)?];
        let (kind, format) = encoding.kind_and_format();
        let (r, kk) = (rows as i64, k as i64);
        let (status, scales, global_scale) = unsafe {
            match kind {
                sys::WEIGHT_KIND_INT8 => {
                    let mut s = vec![0f32; rows];
                    let st = sys::cpu_linear_encode_int8(w.as_ptr(), r, kk, weights.as_mut_ptr().cast(), s.as_mut_ptr());
                    (st, Scales::Rows(s), 1.0)
                }
                sys::WEIGHT_KIND_FP8 => {
                    let mut s = vec![0f32; rows];
                    let st = sys::cpu_linear_encode_fp8(w.as_ptr(), r, kk, format, weights.as_mut_ptr(), s.as_mut_ptr());
                    (st, Scales::Rows(s), 1.0)
                }
                sys::WEIGHT_KIND_FP4 => {
                    let mut s = vec![0u8; fp4_scale_bytes(rows, k)?];
                    let mut g = 0f32;
                    let st = sys::cpu_linear_encode_fp4(w.as_ptr(), r, kk, format, weights.as_mut_ptr(), s.as_mut_ptr(),
                                                        &mut g);
                    (st, Scales::Blocks(s), g)
                }
                _ => {
                    let st = sys::cpu_linear_encode_quant(format, w.as_ptr(), r, kk, weights.as_mut_ptr().cast());
                    (st, Scales::None, 1.0)
                }
            }
        };
        if status != 0 {
            return Err(Error::Encoder(format!("the {encoding:?} encoder refused {rows} rows of K = {k}")));
        }
        Ok(Matrix { encoding, rows, k, weights, scales, global_scale })
    }

    /// A matrix from encoded bytes you have (a model file's tensors, say),
    /// their sizes checked against the encoding.
    pub fn from_parts(encoding: Encoding, rows: usize, k: usize, weights: Vec<u8>, scales: Scales,
                      global_scale: f32) -> Result<Matrix, Error> {
        let need = weight_bytes(encoding, rows, k)?;
        if weights.len() != need {
            return Err(Error::Shape(format!("{encoding:?} weights of {rows} rows of K = {k} need {need} bytes, got {}",
                                            weights.len())));
        }
        let (kind, _) = encoding.kind_and_format();
        match (&scales, kind) {
            (Scales::None, sys::WEIGHT_KIND_QUANT | sys::WEIGHT_KIND_INT8 | sys::WEIGHT_KIND_FP8) => {}
            (Scales::Rows(s), sys::WEIGHT_KIND_INT8 | sys::WEIGHT_KIND_FP8) if s.len() == rows => {}
            (Scales::Blocks(s), sys::WEIGHT_KIND_FP4) if s.len() == fp4_scale_bytes(rows, k)? => {}
            _ => {
                return Err(Error::Shape(format!("{encoding:?} weights of {rows} rows of K = {k} cannot take these \
                                                 scales ({})", match &scales {
                    Scales::None => "none".to_string(),
                    Scales::Rows(s) => format!("{} row scales", s.len()),
                    Scales::Blocks(s) => format!("{} bytes of block scales", s.len()),
                })));
            }
        }
        Ok(Matrix { encoding, rows, k, weights, scales, global_scale })
    }

    pub fn encoding(&self) -> Encoding { self.encoding }
    pub fn rows(&self) -> usize { self.rows }
    pub fn k(&self) -> usize { self.k }
    pub fn weights(&self) -> &[u8] { &self.weights }
    pub fn scales(&self) -> &Scales { &self.scales }
    pub fn global_scale(&self) -> f32 { self.global_scale }

    /// The record for one call, writing into `out`.
    fn record(&self, out: &mut [f32]) -> sys::linear_item {
        let (kind, format) = self.encoding.kind_and_format();
        let scales = match &self.scales {
            Scales::None => ptr::null(),
            Scales::Rows(s) => s.as_ptr().cast(),
            Scales::Blocks(s) => s.as_ptr().cast(),
        };
        sys::linear_item {
            weights: self.weights.as_ptr().cast(),
            scales,
            out: out.as_mut_ptr(),
            rows: self.rows as i64,
            kind,
            format,
            global_scale: self.global_scale,
            reserved: 0,
        }
    }
}

/// Multiplies `x` (m rows of k floats) by every matrix in one call: output i
/// is `outs[i]`, m rows of `items[i].rows()` floats.  `n_threads` (1 or
/// more) counts the caller; the first call of the process fixes the size of
/// the library's thread pool from it.
pub fn linear(x: &[f32], m: usize, k: usize, items: &[&Matrix], outs: &mut [&mut [f32]], n_threads: i32)
              -> Result<(), Error> {
    if m.checked_mul(k) != Some(x.len()) {
        return Err(Error::Shape(format!("x has {} floats, not m x k = {m} x {k}", x.len())));
    }
    if outs.len() != items.len() {
        return Err(Error::Shape(format!("{} outputs for {} items", outs.len(), items.len())));
    }
    if n_threads < 1 {
        return Err(Error::Shape(format!("n_threads must be 1 or more, got {n_threads}")));
    }
    let n_items = i32::try_from(items.len()).map_err(|_| Error::Shape(format!("{} items", items.len())))?;
    let mut records = Vec::with_capacity(items.len());
    for (i, (item, out)) in items.iter().zip(outs.iter_mut()).enumerate() {
        if item.k != k {
            return Err(Error::Shape(format!("item {i} has K = {}, x has k = {k}", item.k)));
        }
        if Some(out.len()) != m.checked_mul(item.rows) {
            return Err(Error::Shape(format!("output {i} has {} floats, not m x rows = {m} x {}", out.len(),
                                            item.rows)));
        }
        records.push(item.record(out));
    }
    let (mm, kk) = (to_i64(m, "m")?, to_i64(k, "k")?);
    let status = unsafe { sys::cpu_linear(x.as_ptr(), mm, kk, n_items, records.as_ptr(), n_threads) };
    if status == 0 {
        return Ok(());
    }
    let why = unsafe { sys::cpu_linear_explain(mm, kk, n_items, records.as_ptr()) };
    Err(Error::Refused(if why.is_null() {
        "cpu_linear refused: this processor lacks AVX2, FMA or F16C, or the platform failed (memory, a thread)"
            .to_string()
    } else {
        unsafe { CStr::from_ptr(why) }.to_string_lossy().into_owned()
    }))
}

/// As [`linear`], into new outputs.
pub fn linear_new(x: &[f32], m: usize, k: usize, items: &[&Matrix], n_threads: i32) -> Result<Vec<Vec<f32>>, Error> {
    let mut outs: Vec<Vec<f32>> = items.iter().map(|i| vec![0f32; m * i.rows]).collect();
    let mut slices: Vec<&mut [f32]> = outs.iter_mut().map(|o| o.as_mut_slice()).collect();
    linear(x, m, k, items, &mut slices, n_threads)?;
    Ok(outs)
}
