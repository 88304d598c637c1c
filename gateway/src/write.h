// One SQL write: open, prepare, bind, step, close, with every failure turned
// into the French text that callers receive.
#pragma once

#include <cstdint>
#include <string>
#include "expected.h"

namespace molavestra::corvane {

enum class WriteStage { open, prepare, bind, execute };

struct WriteError {
  WriteStage stage;
  std::string name;  // the parameter's name as written, for Bind
  std::string detail;
};

struct WriteOutcome {
  std::uint64_t rows = 0;
  std::int64_t last_id = 0;
};

// Arguments are already read as valid UTF-8.
Expected<WriteOutcome, WriteError> execute_write(const std::string& db_path, const std::string& sql,
                                                 const std::string& params_json);

// "ouverture de la base : ...", "preparation SQL : ...", and so on.
std::string failure_text(const WriteError& error);

// The WriteResult documents, compact, members in byte order of their keys.
std::string success_json(const WriteOutcome& outcome);
std::string failure_json(const std::string& text);

}  // namespace molavestra::corvane
