// A fixed key for the resume states that tests write and read in their own
// process (the program's own key lives in its home, made at its first use).
#pragma once

#include <string>

#include "engine/resume_seal.h"

namespace korvel::test {

inline const std::string& test_resume_secret() {
  static const std::string secret(kResumeKeyBytes, '\x5a');
  return secret;
}

// Seals this process's resume states with the fixed test key.
inline void use_test_resume_key() {
  install_resume_key_loader([] { return ResumeKey{test_resume_secret(), {}}; });
}

}  // namespace korvel::test
