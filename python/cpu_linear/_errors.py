"""The exceptions of the package."""


class CpuLinearError(Exception):
    """Base of the errors raised by cpu_linear itself."""


class LibraryNotFoundError(CpuLinearError, OSError):
    """libcpu_linear.so (or the encoders' library) could not be found or loaded."""


class RefusedError(CpuLinearError):
    """The library refused a request that this package passed on."""


class PoolSizeWarning(RuntimeWarning):
    """A call asked for more threads than the library's thread pool, whose
    size the process's first call fixed: it runs on the pool's size."""
