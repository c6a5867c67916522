#include "clients/credentials.hpp"

#include "output/prompt.hpp"

namespace zandrel {

std::string PasswordPrompt::operator()() {
  if (!answer_) answer_ = io_ ? prompt_hidden(*io_, prompt_) : prompt_hidden(prompt_);
  return *answer_;
}

}  // namespace zandrel
