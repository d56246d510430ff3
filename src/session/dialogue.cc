// The dialogue's questions.
#include <iostream>
#include <limits>

#include "rules/ascii.h"
#include "session/session.h"

std::optional<char> ask_continue(std::string_view question, AnswerForm form) {
  std::cout << question;
  // Standard input is tied to standard output, so the question shows before
  // the read waits.
  char answer = '\0';
  const bool answered = static_cast<bool>(std::cin >> answer);
  // One answer per line: what else was typed on it (the "es" of "yes") must
  // not answer the next question.
  if (answered) std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  if (form == AnswerForm::Strict) std::cout << "\n\n";
  if (!answered) return std::nullopt;
  return ascii_upper(answer);
}

void tell_no_answer(AnswerForm form) {
  // The strict form ended the question's line already.
  if (form == AnswerForm::Plain) std::cout << '\n';
  std::cout << kNoAnswerMessage;
}
