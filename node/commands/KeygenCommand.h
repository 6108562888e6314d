// `ferrolin-node keygen --out DIR`: makes the operator's release key pair. DIR/release.key (mode
// 0600, PEM) signs what `publish --sign-key` publishes; DIR/release.pub (one line, base64 of the
// raw Ed25519 public key) is what clients trust. Existing keys are never overwritten.
//
// Any thread; works on files only.
#pragma once

#include <string>
#include <vector>

namespace ferrolin {

// The whole subcommand: `args` after "keygen". Returns the exit code (0 done, 1 failed, 2 usage).
int RunKeygenCommand(const std::vector<std::string>& args);

}  // namespace ferrolin
