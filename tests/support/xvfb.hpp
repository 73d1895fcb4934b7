// An X server of the test's own (Xvfb on a free display number), stopped with the object.
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace fenra::test {

class Xvfb {
 public:
  Xvfb();
  // ":N", for DISPLAY.
  std::string display() const { return ":" + std::to_string(number_); }
  // False when the server did not come up.
  bool ready() const { return ready_; }

 private:
  int number_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace fenra::test
