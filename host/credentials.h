// The credential file: the session token kept between runs, protected for the current
// user, at "<per-user configuration folder>/Talvora Remote/tecnico.bin". Every failure is
// silent: a file that cannot be read or opened simply means "signed out".
#pragma once

#include <string>
#include <string_view>

namespace talvora {

// The file's path, worked out anew at every call.
std::string tokenPath();

// Protects the token and writes it (folder mode 700, file mode 600). When protecting
// fails nothing is written and an existing file stays as it was.
void saveToken(std::string_view token);

// The stored token, or empty text when there is none or it cannot be unprotected. A file
// that does not open is left in place.
std::string loadToken();

// Removes the file; a missing file is not an error. The folder stays.
void deleteToken();

}  // namespace talvora
