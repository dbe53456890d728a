// Entry point of the marlune service. Arguments are ignored; the service runs until it is
// killed, or ends with status 1 after one of its fatal messages.
#include "base/fatal.hpp"
#include "tracker/startup.hpp"

int main() {
  try {
    marlune::run_service();
  } catch (const marlune::FatalEnd&) {
    return 1;
  }
}
