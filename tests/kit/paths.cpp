#include "tests/kit/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qtest {

namespace fs = std::filesystem;

std::string shared_dir()
{
    static const std::string dir = fs::is_directory(QUARRIN_SHARED_DIR) ? QUARRIN_SHARED_DIR : "";
    return dir;
}

std::string shared_path(const std::string& rel)
{
    const std::string d = shared_dir();
    return d.empty() ? "" : d + "/" + rel;
}

std::string guest_path(const std::string& name) { return std::string(QUARRIN_GUEST_DIR) + "/" + name; }
std::string tool_path(const std::string& name) { return std::string(QUARRIN_TOOLS_DIR) + "/" + name; }
std::string program_path() { return QUARRIN_PROGRAM; }
std::string fixture_program_path() { return QUARRIN_FIXTURE_PROGRAM; }

std::string install_program(const std::string& program, const std::string& dir)
{
    const fs::path to = fs::path(dir) / fs::path(program).filename();
    std::error_code ec;
    fs::create_hard_link(program, to, ec);
    if (ec) fs::copy_file(program, to, fs::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "cannot place " << program << " in " << dir << ": " << ec.message();
    return to.string();
}
std::string source_dir() { return QUARRIN_SOURCE_DIR; }

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "quarrin-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

bool in_order(const std::string& text, const std::vector<std::string>& needles)
{
    size_t at = 0;
    for (const std::string& n : needles) {
        const size_t f = text.find(n, at);
        if (f == std::string::npos) return false;
        at = f + n.size();
    }
    return true;
}

std::string on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "";
    for (size_t b = 0; b <= dirs.size();) {
        const size_t e = dirs.find(':', b);
        const std::string d = dirs.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return "";
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& cwd)
{
    RunResult r;
    int pipefd[2];
    if (pipe(pipefd) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Child environment: ours, with the given NAME=VALUE entries replacing or added.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const std::string name = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const auto& o : env)
            if (o.substr(0, o.find('=')) == name) replaced = true;
        if (!replaced) env_s.push_back(kv);
    }
    for (const auto& o : env)
        if (o.find('=') != std::string::npos) env_s.push_back(o);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        r.output = std::string("spawn failed: ") + std::strerror(rc);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.output.append(buf, (size_t)n);
    close(pipefd[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return r;
}

int ended_process_pid()
{
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return (int)pid;
}

void limit_address_space(uint64_t bytes)
{
#if !defined(__SANITIZE_ADDRESS__)
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_AS, &limit);
#else
    (void)bytes;
#endif
}

}  // namespace qtest
