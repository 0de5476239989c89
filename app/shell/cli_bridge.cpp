/*
 * Keeps one bridge, built on first use, whose listening() stays false.
 */
#include "shell/cli_bridge.h"

CLIBridge& CLIBridge::shared() {
  static CLIBridge bridge;
  return bridge;
}

void CLIBridge::start() {}

void CLIBridge::stop() {}
