// Routes that exist only in the test build of the gateway (tarnhold-test):
// GET /test/slow?ms=N answers after N milliseconds, for shutdown tests.
#pragma once

#include "http/message.hpp"

namespace tarnhold {

http::Handler WithTestRoutes(http::Handler next);

}  // namespace tarnhold
