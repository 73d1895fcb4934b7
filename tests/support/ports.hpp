// Free TCP ports on the loopback interface for peers started by tests.
#pragma once

namespace fenra::test {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago. Another program may still take
// it before the caller binds it, so starters retry with a new port when their peer fails to bind.
int freeLoopbackPort();

}  // namespace fenra::test
