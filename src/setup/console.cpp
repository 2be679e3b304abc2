#include "setup/console.h"

namespace zelkor {
namespace {

thread_local std::ostream* captured = nullptr;

}  // namespace

std::ostream& logStream() { return captured != nullptr ? *captured : std::cout; }

LogCapture::LogCapture(std::ostream& sink) : outer_(captured) { captured = &sink; }

LogCapture::~LogCapture() { captured = outer_; }

}  // namespace zelkor
