// Every line the system prints goes through logLine: the native standard
// output stream (never Python's sys.stdout), one line per call, ended with a
// newline and a flush. Values of T use the stream's current notation; the CG
// log lines pass std::scientific, which then stays for the rest of the process.
#pragma once

#include <iostream>

namespace zelkor {

template <typename... Parts>
void logLine(const Parts&... parts) {
    (std::cout << ... << parts);
    std::cout << std::endl;
}

}  // namespace zelkor
