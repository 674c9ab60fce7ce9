/*
 * Runs the velmor command-line tool as a child process and hands its exit status and output back
 * to the tests, along with path-based file helpers and a small strict JSON parser for reading the
 * tool's output. Standard output and input go through scratch files rather than pipes, so neither
 * side can block on a full pipe; the files are read once the child has ended and are then removed.
 * Paths are UTF-8 strings here and become UTF-16 just before they reach the velmor_test helpers. A
 * run's status is set only when the child ended by itself, so a timeout or a failed start leaves
 * it as RunResult initialises it.
 */
#include "cli/cli_runner.h"

#if defined(VELMOR_CLI_PATH)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/scratch.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child sees
// the same environment as the tests.
extern char** environ;
#endif

namespace velmor_cli_test {

namespace {

std::u16string U16(const std::string& s) { return velmor_test::FromUtf8(s); }

// A file that can't be read comes back as an empty string, so a child that never started looks the
// same here as one that printed nothing; the status tells them apart.
std::string ReadText(const std::string& path) {
    Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

#if defined(_WIN32)
// Copies unit for unit, which works because wchar_t is 16 bits on Windows and a surrogate pair
// stays two units.
std::wstring W(const std::string& utf8) {
    std::u16string s = U16(utf8);
    return std::wstring(s.begin(), s.end());
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring QuoteArgument(const std::wstring& a) {
    // An empty argument has to go on to be quoted, or it would vanish from the command line and
    // shift the ones after it.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    // Backslashes are special only in front of a quote, so each run of them is counted first and
    // written once the next character is known. One backslash before a quote becomes three and the
    // quote; one at the very end becomes two, so that the closing quote still closes; one before a
    // letter stays single.
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == a.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(a[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

// The TRUE in the security attributes makes the handle inheritable; without it the child could not
// use it as a standard stream. Failure gives INVALID_HANDLE_VALUE, which the caller tests for.
HANDLE OpenForChild(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    return CreateFileW(W(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

// With empty input the child meets end of file at once instead of reading from the terminal of
// whoever runs the tests.
RunResult RunVelmor(const std::vector<std::string>& args) { return RunVelmor(args, ""); }

RunResult RunVelmor(const std::vector<std::string>& args, const std::string& input) {
    RunResult result;
    // The different suffixes keep the three paths apart, whatever ScratchPath returns.
    std::string outPath = velmor_test::ToUtf8(velmor_test::ScratchPath()) + ".out";
    std::string errPath = velmor_test::ToUtf8(velmor_test::ScratchPath()) + ".err";
    std::string inPath = velmor_test::ToUtf8(velmor_test::ScratchPath()) + ".in";
    // Must be written before the start, because the child's input is opened for reading only and
    // is not created there.
    WriteBytes(inPath, Bytes(input.begin(), input.end()));
#if defined(_WIN32)
    std::wstring program = W(VELMOR_CLI_PATH);
    std::replace(program.begin(), program.end(), L'/', L'\\');
    std::wstring line = QuoteArgument(program);
    for (const std::string& a : args) line += L" " + QuoteArgument(W(a));
    // CreateProcessW may write into its command line, so it gets a mutable, null-terminated copy.
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    HANDLE out = OpenForChild(outPath, true);
    HANDLE err = OpenForChild(errPath, true);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE in = CreateFileW(W(inPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof(pi));
    BOOL started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                   CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &si, &pi);
    // The child holds its own inherited copies by now, so the parent's are closed whether or not
    // the start worked.
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (started) {
        if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (GetExitCodeProcess(pi.hProcess, &code)) result.status = int(code);
        } else {
            // The 99 never reaches the result, as no exit code is read on this path. Termination
            // is asynchronous, so the wait gives the process time to let go of its output files
            // before they are read and removed.
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
#else
    std::vector<std::string> all;
    all.push_back(VELMOR_CLI_PATH);
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, which must not be changed or resized until
    // the spawn has returned. The null at the end marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions take effect in the child only, so the test process keeps its own standard
    // streams.
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, VELMOR_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        bool done = false;
        // Polls with a pause of about a millisecond, which makes 120000 rounds two minutes or
        // somewhat more. waitpid returns 0 while the child is still running.
        for (int waited = 0; waited < 120000 && !done; ++waited) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                done = true;
                break;
            }
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        // SIGKILL can't be caught, so the blocking waitpid soon returns and no zombie is left. A
        // child ended by a signal fails WIFEXITED and leaves the status unset, as a timeout does.
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
    }
#endif
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    velmor_test::RemoveNative(U16(outPath));
    velmor_test::RemoveNative(U16(errPath));
    velmor_test::RemoveNative(U16(inPath));
    return result;
}

#if defined(_WIN32)
RunResult RunVelmorOnTerminal(const std::vector<std::string>&) {
    RunResult r;
    r.err = "no pseudo-terminals on Windows";
    return r;
}
#else
// Like RunVelmor, but standard error is a pseudo-terminal, so the tool finds a terminal there
// while its standard output still goes to a file. What arrives in err has passed through the
// terminal layer, which may turn a newline into a carriage return and newline.
RunResult RunVelmorOnTerminal(const std::vector<std::string>& args) {
    RunResult result;
    std::string outPath = velmor_test::ToUtf8(velmor_test::ScratchPath()) + ".out";
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The other end can be opened only after grantpt and unlockpt have succeeded.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        result.err = "no pseudo-terminal";
        return result;
    }
    // ptsname returns a pointer to static storage, so the name is copied at once.
    std::string slave = ptsname(master);
    std::vector<std::string> all;
    all.push_back(VELMOR_CLI_PATH);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, VELMOR_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        // Reads the terminal while the program runs, so that it never blocks
        // on a full terminal buffer.
        int flags = fcntl(master, F_GETFL);
        // With a blocking read the loop would hang while the child is silent, and neither its exit
        // nor the time limit would be noticed.
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
        int status = 0;
        bool done = false;
        char buf[4096];
        for (int waited = 0; waited < 120000; ++waited) {
            // Reading comes before the exit check in each round. When the exit is seen, `continue`
            // leads to one more read, which picks up what was written between the last read and
            // the exit, and only then does `done` end the loop.
            ssize_t n;
            while ((n = read(master, buf, sizeof(buf))) > 0) result.err.append(buf, size_t(n));
            if (done) break;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                done = true;  // one more read for what is left
                continue;
            }
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
    }
    close(master);
    result.out = ReadText(outPath);
    velmor_test::RemoveNative(U16(outPath));
    return result;
}
#endif

// The counter gives each call in this process a name of its own: cli-1, cli-2 and so on.
std::string ScratchFolder() {
    static unsigned counter = 0;
    std::string name = "cli-" + std::to_string(++counter);
    std::string path = velmor_test::ToUtf8(velmor_test::ScratchPath(U16(name)));
    MakeFolder(path);
    return path;
}

std::string Join(const std::string& folder, const std::string& name) {
#if defined(_WIN32)
    return folder + "\\" + name;
#else
    return folder + "/" + name;
#endif
}

// This form tells a failed read from an empty file; the one below returns no bytes for both.
bool ReadBytes(const std::string& path, Bytes* bytes) {
    return velmor_test::ReadNativeFile(U16(path), bytes);
}

Bytes ReadBytes(const std::string& path) {
    Bytes b;
    if (!ReadBytes(path, &b)) b.clear();
    return b;
}

bool WriteBytes(const std::string& path, const Bytes& bytes) {
    return velmor_test::WriteNativeFile(U16(path), bytes);
}

bool Exists(const std::string& path) { return velmor_test::NativeExists(U16(path)); }

bool MakeFolder(const std::string& path) {
    return velmor_test::MakeNativeDirectory(U16(path));
}

// Returns bare names without the folder, sorted because the system lists them in no fixed order. A
// folder that can't be opened gives an empty list.
std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
#if defined(_WIN32)
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((W(path) + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const wchar_t* n = found.cFileName;
            std::u16string name(n, n + wcslen(n));
            if (name != u"." && name != u"..") names.push_back(velmor_test::ToUtf8(name));
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
#else
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
#endif
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------------------------ JSON

bool Json::Has(const std::string& key) const {
    // Tells a missing key from a present one, which operator[] can't do, since it answers for
    // both.
    for (const auto& m : members)
        if (m.first == key) return true;
    return false;
}

// A missing key gives a shared empty value, so a chain such as j["tags"]["title"] works even when
// "tags" is absent. If a key occurs twice, the first one wins. The reference to a found member is
// good only as long as this Json is.
const Json& Json::operator[](const std::string& key) const {
    static const Json none;
    for (const auto& m : members)
        if (m.first == key) return m.second;
    return none;
}

// Converts the digits kept as text. Anything but a number gives -1, so check the kind where -1
// could be a real value.
double Json::number() const { return kind == kNumber ? std::strtod(text.c_str(), nullptr) : -1; }

// Keys come in document order, with duplicates kept.
std::vector<std::string> Json::Keys() const {
    std::vector<std::string> keys;
    for (const auto& m : members) keys.push_back(m.first);
    return keys;
}

namespace {

// A recursive-descent parser in which all methods share the cursor `i`. On success a method leaves
// it just past what it read; on failure it stays near the spot that was refused, which ParseJson
// reports. The text is held by reference and must outlive the parser.
struct JsonParser {
    const std::string& s;
    size_t i = 0;
    int depth = 0;

    explicit JsonParser(const std::string& text) : s(text) {}

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }

    bool Literal(const char* word) {
        size_t n = std::strlen(word);
        // compare stops at the end of the text, so a word cut short simply doesn't match. What
        // follows the word isn't checked here: in "truex" the caller trips over the x.
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }

    // Takes exactly four digits, shifting the value left by four bits for each: 00e9 goes 0, 0,
    // 0xE, 0xE9. The length is checked first, so the loop can't run past the end.
    bool Hex4(uint32_t* v) {
        if (i + 4 > s.size()) return false;
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            *v <<= 4;
            if (c >= '0' && c <= '9') *v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') *v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') *v |= uint32_t(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Appends the decoded string to `out` as UTF-8; bytes outside escapes are copied as they are.
    // On failure `out` keeps the part decoded so far.
    bool String(std::string* out) {
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (i < s.size()) {
            // Where char is signed, a byte from 0x80 up would be negative and would be refused
            // below as a control character.
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return false;  // control characters must be escaped
            if (c != '\\') {
                *out += char(c);
                ++i;
                continue;
            }
            if (++i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    uint32_t v = 0;
                    if (!Hex4(&v)) return false;
                    if (v >= 0xD800 && v <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
                        i += 2;
                        uint32_t low = 0;
                        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    }
                    velmor_test::AppendUtf8(v, out);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Checks the JSON number grammar and keeps the spelling, so tests can compare the exact
    // digits. "1.", ".5" and "1e" are refused. For "01" only the 0 is taken, and the caller then
    // fails on the 1.
    bool Number(std::string* out) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return false;
        if (s[i] == '0') {
            ++i;
        } else {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return false;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return false;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        *out = s.substr(start, i - start);
        return true;
    }

    bool Value(Json* v) {
        // Bounds the recursion: the outermost value is at depth 1, and one at depth 65 is refused.
        // The early returns don't lower the count again, which is of no consequence because a
        // failure ends the whole parse.
        if (++depth > 64) return false;
        Space();
        if (i >= s.size()) return false;
        bool ok = false;
        char c = s[i];
        if (c == '{') {
            v->kind = Json::kObject;
            ++i;
            Space();
            if (i < s.size() && s[i] == '}') {
                ++i;
                ok = true;
            } else {
                // `ok` turns true only at the closing brace, so each other way out of the loop is
                // a failure. A comma must be followed by another key, so {"a":1,} is refused.
                while (true) {
                    Space();
                    std::string key;
                    if (!String(&key)) break;
                    Space();
                    if (i >= s.size() || s[i] != ':') break;
                    ++i;
                    Json member;
                    if (!Value(&member)) break;
                    // Duplicates are not refused; both stay in the list in their order.
                    v->members.push_back({key, member});
                    Space();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        ++i;
                        ok = true;
                    }
                    break;
                }
            }
        } else if (c == '[') {
            v->kind = Json::kArray;
            ++i;
            Space();
            if (i < s.size() && s[i] == ']') {
                ++i;
                ok = true;
            } else {
                while (true) {
                    // Value skips the space before the item itself. After a trailing comma it
                    // meets the bracket, tries it as a number and fails.
                    Json item;
                    if (!Value(&item)) break;
                    v->items.push_back(item);
                    Space();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        ++i;
                        ok = true;
                    }
                    break;
                }
            }
        } else if (c == '"') {
            v->kind = Json::kString;
            ok = String(&v->text);
        } else if (c == 't' || c == 'f') {
            v->kind = Json::kBool;
            v->boolean = c == 't';
            ok = Literal(c == 't' ? "true" : "false");
        } else if (c == 'n') {
            v->kind = Json::kNull;
            ok = Literal("null");
        } else {
            v->kind = Json::kNumber;
            ok = Number(&v->text);
        }
        --depth;
        return ok;
    }
};

}  // namespace

// Accepts exactly one value with optional space around it; anything after it is an error. For
// "[1,]" the message names byte 3, counted from 0. `error` may be null and is written only on
// failure, when `out` may hold the part parsed so far.
bool ParseJson(const std::string& text, Json* out, std::string* error) {
    JsonParser p(text);
    *out = Json();
    bool ok = p.Value(out);
    p.Space();
    if (ok && p.i == text.size()) return true;
    if (error) *error = "invalid JSON at byte " + std::to_string(p.i);
    return false;
}

}  // namespace velmor_cli_test

#endif  // VELMOR_CLI_PATH
