/*
 * Gives RunBatchRunnerIfAsked the arguments first, then returns UninstallMain's result.
 */
#include "platform/BatchRunner.h"
#include "uninstall/UninstallMain.h"

int main(int argc, char** argv) {
  ferrolin::RunBatchRunnerIfAsked(argc, argv);
  return ferrolin::UninstallMain(argc, argv);
}
