// Boost.Asio's own functions (scheduler, reactor, pools, errors), compiled here
// once instead of inline into every file that includes Asio.
#include <boost/asio/impl/src.hpp>
