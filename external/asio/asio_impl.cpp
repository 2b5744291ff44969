// asio's own compiled functions (the scheduler, the reactor, the error
// categories, the thread pool), built once here; every other file sees only
// their declarations (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
