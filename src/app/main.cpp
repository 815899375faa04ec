// The olvane executable: everything it does lives in the app library.
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  return olvane::app::run(std::vector<std::string>(argv + 1, argv + argc));
}
