// The event loop a fed stream's feed runs on, for work the feed wants done
// beside it on that loop without a hand-off (a terminal's reading). Apart from
// stream.hpp, so that only its few users see the executor's type.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace qm::api {

class Stream;

// The executor of the stream's connection's event loop; empty once the
// connection has ended.
boost::asio::any_io_executor LoopOf(const Stream& s);

}  // namespace qm::api
