//! Links libcpu_linear.so and libcpu_linear_encoders.so.  Where they are:
//! CPU_LINEAR_LIB_DIR (directories separated by ':'), else what
//! `pkg-config --libs-only-L cpu_linear cpu_linear_encoders` says, else the
//! linker's own search (an install to /usr or /usr/local).
use std::env;
use std::process::Command;

fn main() {
    println!("cargo:rerun-if-env-changed=CPU_LINEAR_LIB_DIR");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");
    let mut dirs: Vec<String> = Vec::new();
    if let Ok(list) = env::var("CPU_LINEAR_LIB_DIR") {
        dirs.extend(list.split(':').filter(|d| !d.is_empty()).map(String::from));
    } else if let Ok(out) = Command::new("pkg-config")
        .args(["--libs-only-L", "cpu_linear", "cpu_linear_encoders"])
        .output()
    {
        if out.status.success() {
            let text = String::from_utf8_lossy(&out.stdout);
            dirs.extend(text.split_whitespace().filter_map(|f| f.strip_prefix("-L")).map(String::from));
        }
    }
    for dir in &dirs {
        println!("cargo:rustc-link-search=native={dir}");
    }
    println!("cargo:rustc-link-lib=dylib=cpu_linear");
    println!("cargo:rustc-link-lib=dylib=cpu_linear_encoders");
    // For dependents' build scripts: where the libraries were found.
    println!("cargo:lib_dirs={}", dirs.join(":"));
}
