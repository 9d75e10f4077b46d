// kvo3_standin_run: runs a plug-in over a run file.
#include "driver.h"

int main(int argc, char** argv) {
  return standin::run_driver(argc, argv, KVO3_DEFAULT_PLUGIN, KVO3_DEFAULT_RUN);
}
