// The platform answer most recently read as JSON, so that a failure to use
// its content can say where the content came from.
#pragma once
#include <string>

namespace zandrel {

// "GET <url>" of the last answer read as JSON in this thread; empty before any.
const std::string& last_json_answer();

}  // namespace zandrel
