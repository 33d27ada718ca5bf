//! The README's C example through the safe wrapper: Q in Q4_K and K in E4M3
//! with row scales, in one call; its numbers are the C example's, and every
//! output has the bits of the same call made through the raw declarations,
//! on any thread count.
use cpu_linear::{linear, linear_new, Encoding, Error, Matrix, Scales};
use cpu_linear_sys as sys;

const M: usize = 4;
const K: usize = 512;
const N: usize = 64;

fn example_inputs() -> (Vec<f32>, Vec<f32>) {
    let x = (0..M * K).map(|i| 0.5f32 + 0.25f32 * (i % 7) as f32).collect();
    let w = (0..N * K).map(|i| ((i * 37) % 101) as f32 - 40.0).map(|v| v / 1000.0f32).collect();
    (x, w)
}

/// The C example's line, from the same inputs.
fn example_line(x: &[f32], w: &[f32], q: f32, k: f32) -> String {
    let exact: f64 = (0..K).map(|i| f64::from(w[i]) * f64::from(x[i])).sum();
    format!("output (0, 0): float {exact:.4}, Q4_K {q:.4}, E4M3 {k:.4}")
}

#[test]
fn the_readme_mixed_call_gives_the_c_examples_numbers() {
    let (x, w) = example_inputs();
    let q = Matrix::encode(&w, N, K, Encoding::Q4K).unwrap();
    let k = Matrix::encode(&w, N, K, Encoding::E4m3).unwrap();
    let (mut out_q, mut out_k) = (vec![0f32; M * N], vec![0f32; M * N]);
    linear(&x, M, K, &[&q, &k], &mut [&mut out_q, &mut out_k], 4).unwrap();
    let line = example_line(&x, &w, out_q[0], out_k[0]);
    // What the C example prints (README.md), to the digit.
    assert_eq!(line, "output (0, 0): float 6.3123, Q4_K 6.2555, E4M3 6.3498");
    // And what a build of it prints, when the test is given one.
    if let Ok(program) = std::env::var("CPU_LINEAR_C_EXAMPLE") {
        let run = std::process::Command::new(&program).output().expect("running the C example");
        assert!(run.status.success(), "{program} failed");
        assert_eq!(String::from_utf8_lossy(&run.stdout).trim(), line);
    }
}

#[test]
fn the_wrapper_gives_the_bits_of_the_raw_call_on_every_thread_count() {
    let (x, w) = example_inputs();
    // Every encoding, and the raw call made by hand from the same bytes.
    let matrices: Vec<Matrix> = Encoding::ALL.iter().map(|&e| Matrix::encode(&w, N, K, e).unwrap()).collect();
    let mut raw: Vec<Vec<f32>> = matrices.iter().map(|_| vec![f32::NAN; M * N]).collect();
    let records: Vec<sys::linear_item> = matrices
        .iter()
        .zip(raw.iter_mut())
        .map(|(m, out)| {
            let (kind, format) = m.encoding().kind_and_format();
            sys::linear_item {
                weights: m.weights().as_ptr().cast(),
                scales: match m.scales() {
                    Scales::None => std::ptr::null(),
                    Scales::Rows(s) => s.as_ptr().cast(),
                    Scales::Blocks(s) => s.as_ptr().cast(),
                },
                out: out.as_mut_ptr(),
                rows: N as i64,
                kind,
                format,
                global_scale: m.global_scale(),
                reserved: 0,
            }
        })
        .collect();
    let status = unsafe { sys::cpu_linear(x.as_ptr(), M as i64, K as i64, records.len() as i32, records.as_ptr(), 1) };
    assert_eq!(status, 0);
    let refs: Vec<&Matrix> = matrices.iter().collect();
    for threads in [1, 2, 3, 8] {
        let outs = linear_new(&x, M, K, &refs, threads).unwrap();
        for (i, (a, b)) in outs.iter().zip(raw.iter()).enumerate() {
            let same = a.iter().zip(b.iter()).all(|(p, q)| p.to_bits() == q.to_bits());
            assert!(same, "{:?} on {threads} threads differs from the raw call", matrices[i].encoding());
            assert!(a.iter().all(|v| v.is_finite()));
        }
    }
    // A matrix from those bytes is the same matrix.
    let again = Matrix::from_parts(Encoding::Fp4, N, K, matrices[3].weights().to_vec(), matrices[3].scales().clone(),
                                   matrices[3].global_scale()).unwrap();
    let outs = linear_new(&x, M, K, &[&again], 2).unwrap();
    assert!(outs[0].iter().zip(raw[3].iter()).all(|(p, q)| p.to_bits() == q.to_bits()));
}

#[test]
fn what_does_not_fit_is_said_before_the_call_and_refusals_name_the_rule() {
    let (x, w) = example_inputs();
    let q = Matrix::encode(&w, N, K, Encoding::Q4K).unwrap();
    let shape = |r: Result<Vec<Vec<f32>>, Error>| match r {
        Err(Error::Shape(s)) => s,
        other => panic!("expected a shape error, got {other:?}"),
    };
    assert_eq!(shape(linear_new(&x[1..], M, K, &[&q], 1)), "x has 2047 floats, not m x k = 4 x 512");
    assert_eq!(shape(linear_new(&x[..M * 256], M, 256, &[&q], 1)), "item 0 has K = 512, x has k = 256");
    assert_eq!(shape(linear_new(&x, M, K, &[&q], 0)), "n_threads must be 1 or more, got 0");
    let mut short = vec![0f32; 3];
    assert!(matches!(linear(&x, M, K, &[&q], &mut [&mut short], 1), Err(Error::Shape(_))));
    assert!(matches!(Matrix::encode(&w[..N * 100], N, 100, Encoding::Q4K), Err(Error::Shape(_))));
    assert!(matches!(Matrix::from_parts(Encoding::Q4K, N, K, vec![0; 10], Scales::None, 1.0), Err(Error::Shape(_))));
    assert!(matches!(Matrix::from_parts(Encoding::Int8, N, K, vec![0; N * K], Scales::Rows(vec![1.0; 3]), 1.0),
                     Err(Error::Shape(_))));
    // FP4 of K = 96 encodes blockwise but the library needs K a multiple of
    // 64: the encoder says so first, as a shape that does not fit.
    let w96 = vec![0.5f32; 2 * 96];
    assert!(Matrix::encode(&w96, 2, 96, Encoding::Fp4).is_err());
    // A refusal by the library carries its rule: t128 needs K a multiple of
    // 256, its encoder takes K = 128.
    let w128 = vec![0.25f32; 2 * 128];
    let t = Matrix::encode(&w128, 2, 128, Encoding::T128).unwrap();
    match linear_new(&vec![1f32; 128], 1, 128, &[&t], 1) {
        Err(Error::Refused(why)) => assert!(why.contains("item 0") && why.contains("256"), "{why}"),
        other => panic!("expected a refusal, got {other:?}"),
    }
}
