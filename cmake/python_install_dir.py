"""Where `cmake --install` puts the Python package for the interpreter that
runs this script, under the install prefix PREFIX:

    python3 python_install_dir.py PREFIX

Prints the directory and then "searched" when the interpreter imports from
it, "not searched" when it does not.

The directory is the interpreter's own package directory under PREFIX when
it has one (its purelib, its site and user-site directories; of several, the
one nearest to PREFIX: Debian's python3 has /usr/local/lib/python3.X/
dist-packages and /usr/lib/python3/dist-packages, both under /usr, and takes
the second for /usr). Otherwise it is where the interpreter's standard
scheme puts packages for that prefix, PREFIX/lib/python3.X/site-packages,
which it does not search.
"""
import os
import site
import sys
import sysconfig


def main() -> int:
    prefix = os.path.abspath(sys.argv[1])
    searched = [sysconfig.get_path("purelib")]
    if hasattr(site, "getsitepackages"):
        searched += site.getsitepackages()
    if site.ENABLE_USER_SITE:
        searched.append(site.getusersitepackages())
    inside = [os.path.abspath(p) for p in searched
              if os.path.commonpath([os.path.abspath(p), prefix]) == prefix and os.path.abspath(p) != prefix]
    if inside:
        print(min(inside, key=lambda p: len(os.path.relpath(p, prefix).split(os.sep))))
        print("searched")
    else:
        print(sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))
        print("not searched")
    return 0


if __name__ == "__main__":
    sys.exit(main())
