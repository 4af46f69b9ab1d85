#include "ledgers.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

#if IDPLATE_TEST_POSTGRES
#include "postgres_server.h"
#endif

namespace testing_support {

std::string backendName(Backend backend)
{
    switch (backend) {
    case Backend::SQLite: return "SQLite";
    case Backend::PostgreSQL: return "PostgreSQL";
    case Backend::PgBouncer: break;
    }
    return "PgBouncer";
}

FreshLedger freshLedger(Backend backend, const TempDir& dir)
{
    if (backend == Backend::SQLite)
        return {dir.path() + "/ledger.db", ""};
#if IDPLATE_TEST_POSTGRES
    return freshPostgresLedger(backend == Backend::PgBouncer);
#else
    return {"", "this build has no PostgreSQL test server"};
#endif
}

const std::string& factoryBinary()
{
    static const std::string path = IDPLATE_FACTORY_BINARY;
    return path;
}

RunResult runFactory(std::vector<std::string> args, RunOptions options)
{
    std::vector<std::string> argv = targetCommand(stagedCopy(factoryBinary()));
    argv.insert(argv.end(), args.begin(), args.end());
    return runPrivately(std::move(argv), options);
}

pid_t startFactory(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath, const std::string& inPath)
{
    std::vector<std::string> argv = targetCommand(stagedCopy(factoryBinary()));
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cArgs;
    for (std::string& arg : argv)
        cArgs.push_back(arg.data());
    cArgs.push_back(nullptr);
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    char* env[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, cArgs[0], &actions, nullptr, cArgs.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace testing_support
