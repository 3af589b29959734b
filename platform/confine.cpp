/*
 * Joins a report's steps in stored order into one log line, putting a refused step's reason in
 * parentheses.
 */
#include "platform/confine.h"

namespace tb::platform {

std::string ConfinementReport::Text() const {
  std::string text;
  for (const ConfinementStep& step : steps) {
    if (!text.empty()) text += "; ";
    text += step.measure;
    text += step.status.ok() ? ": applied" : ": not applied (" + step.status.text() + ")";
  }
  return text;
}

}  // namespace tb::platform
