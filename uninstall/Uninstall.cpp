#include "uninstall/UninstallMain.h"

int main(int argc, char** argv) {
  return ferrolin::UninstallMain(argc, argv);
}
