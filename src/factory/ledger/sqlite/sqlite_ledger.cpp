// The ledger in an SQLite file, for one station (or a few processes on one
// machine sharing the file). Writers take the database lock with BEGIN
// IMMEDIATE and wait for it up to the lock timeout (a busy handler); in WAL
// mode readers never wait for a writer.
//
// Durability: synchronous=NORMAL in WAL mode. A commit is in the log (in
// the kernel's page cache) before COMMIT returns, so it survives the
// station process being killed at any moment, but not a power cut: the
// kernel writes the log out when it pleases. So a commit that must survive
// one (an allocation, before any byte of it reaches a chip; a void; a new
// pool) is followed by a sync of the log, made after the write lock is
// free again, so that the stations' syncs overlap instead of queueing
// behind the lock. The log is synced in order and the checkpoints sync
// both the log and the database, so a sync covers every earlier commit.
// What a station records after a write is not synced: if a power cut takes
// it, the board is back to allocated, and its identity stays taken.
#include "ledger/sqlite/sqlite_ledger.h"

#include "fileio.h"
#include "ledger/errors.h"
#include "ledger/sql.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace {

// This machine's clock, the only one an SQLite ledger has: SQLite's own
// 'now' is the system's time of day, in UTC.
constexpr SqlClock kClock = {
    "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
    "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', {seconds} || ' seconds', '+0.999 seconds')",
};

// One use of a prepared statement: its values bound, its rows stepped
// through. The statement itself stays prepared in its Database, and is
// reset and unbound when the use ends, so that it holds no lock and no
// value past it.
class Statement {
public:
    Statement(sqlite3_stmt* stmt, int rc) : stmt_(stmt), rc_(rc) {}
    ~Statement()
    {
        if (stmt_ == nullptr)
            return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value)
    {
        keep(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bind(int index, std::uint64_t value)
    {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, std::string_view text)
    {
        keep(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT));
        return *this;
    }
    // An empty text is bound as NULL: a value not known yet.
    Statement& bindOrNull(int index, std::string_view text)
    {
        if (text.empty()) {
            keep(sqlite3_bind_null(stmt_, index));
            return *this;
        }
        return bind(index, text);
    }
    Statement& bindBytes(int index, std::string_view bytes)
    {
        keep(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                               SQLITE_TRANSIENT));
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or the error.
    int step()
    {
        if (rc_ != SQLITE_OK)
            return rc_;
        return sqlite3_step(stmt_);
    }
    // Runs a statement that returns no rows: SQLITE_DONE or the error.
    int run()
    {
        const int rc = step();
        return rc == SQLITE_ROW ? SQLITE_DONE : rc;
    }
    // For running the statement again with other values.
    void reset() { sqlite3_reset(stmt_); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::uint64_t number(int column) const { return static_cast<std::uint64_t>(integer(column)); }
    std::string text(int column) const
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return data ? std::string(data,
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

private:
    void keep(int rc)
    {
        if (rc_ == SQLITE_OK)
            rc_ = rc;
    }
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// About ten boards' worth of the log's pages.
constexpr int kCheckpointPages = 128;

class Database {
public:
    Database(std::string name) : name_(std::move(name)) {}
    ~Database()
    {
        for (const Prepared& prepared : prepared_)
            sqlite3_finalize(prepared.stmt);
        sqlite3_close_v2(db_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens path; flags as for sqlite3_open_v2. Every connection enforces
    // the foreign keys.
    std::optional<Error> open(const std::string& path, int flags, std::chrono::milliseconds timeout)
    {
        path_ = path;
        timeout_ = timeout;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const int err = sqlite3_system_errno(db_);
            return ledgerFault(name_, err != 0 ? errnoText(err) : sqlite3_errmsg(db_));
        }
        sqlite3_extended_result_codes(db_, 0);
        // Every run of the station is a process of its own: checkpointing
        // and deleting the log at each exit would cost more syncs than the
        // run's own two transactions. The log is checkpointed as it grows,
        // every kCheckpointPages pages: a run that opens the ledger alone
        // reads the whole log back to rebuild its index, and with SQLite's
        // default of 1000 pages (4 MB) that reading was most of the
        // ledger's part of a run.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
        sqlite3_busy_handler(db_, waitForLock, this);
        return exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL");
    }

    const std::string& name() const { return name_; }

    // A use of the statement sql, prepared on the first use and kept for
    // the connection's life. A statement that does not prepare is not
    // kept; its use fails with the error.
    Statement statement(std::string_view sql)
    {
        for (const Prepared& prepared : prepared_)
            if (prepared.sql == sql)
                return Statement(prepared.stmt, SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        const int rc =
            sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return Statement(nullptr, rc);
        }
        prepared_.push_back({std::string(sql), stmt});
        return Statement(stmt, SQLITE_OK);
    }

    // Prepares the statements a writing transaction will run before it
    // takes the write lock, so that parsing them is not part of the time
    // the other stations wait.
    void prepare(std::initializer_list<std::string_view> sqls)
    {
        for (std::string_view sql : sqls)
            statement(sql);
    }

    // The error message of the connection's last failed call.
    const char* message() const { return sqlite3_errmsg(db_); }

    // The error for a failed call that returned rc.
    Error fault(int rc) const
    {
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            return lockTimeout(name_, timeout_);
        if (rc == SQLITE_READONLY)
            return readOnly();
        // SQLite's own text for a failed system call ("disk I/O error",
        // "database or disk is full") does not say what the system said.
        const int err = sqlite3_system_errno(db_);
        if (rc == SQLITE_FULL)
            return ledgerFault(name_, errnoText(err != 0 ? err : ENOSPC));
        if ((rc == SQLITE_IOERR || rc == SQLITE_CANTOPEN) && err != 0)
            return ledgerFault(name_, errnoText(err));
        return ledgerFault(name_, sqlite3_errmsg(db_));
    }

    // Syncs the write-ahead log, and with it every commit so far. SQLite's
    // own file object for the log is the one to sync: it is the file this
    // connection writes, and it syncs the log's directory once after
    // creating it.
    std::optional<Error> syncLog()
    {
        sqlite3_file* log = nullptr;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK)
            return ledgerFault(name_, "the write-ahead log cannot be synced");
        // No log open: not in WAL mode, where SQLite syncs each commit
        // itself.
        if (log == nullptr || log->pMethods == nullptr)
            return std::nullopt;
        if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
            const int err = sqlite3_system_errno(db_);
            return ledgerFault(name_, "sync the write-ahead log: " +
                                          (err != 0 ? errnoText(err) : sqlite3_errstr(rc)));
        }
        return std::nullopt;
    }

    std::optional<Error> exec(const char* sql)
    {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return fault(rc);
        return std::nullopt;
    }

    // Runs body in one transaction: committed when it returns nothing,
    // rolled back when it returns an error. A writing transaction takes the
    // write lock at once, so two stations never both read the counter and
    // then collide on the upgrade.
    template <typename Body>
    std::optional<Error> run(bool writing, Body&& body)
    {
        if (writing && sqlite3_db_readonly(db_, "main") == 1)
            return readOnly();
        if (auto err = exec(writing ? "BEGIN IMMEDIATE" : "BEGIN"))
            return err;
        std::optional<Error> err = body();
        if (!err)
            err = exec("COMMIT");
        if (err && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return err;
    }

private:
    // A ledger that cannot be written: the file itself, or the directory
    // where SQLite must make its log and index (the -wal and -shm files)
    // before it writes, or before it reads a ledger whose log is gone.
    Error readOnly() const
    {
        const auto slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
        if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0 &&
            ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return ledgerFault(name_, "its directory " + dir + " cannot be written (" +
                                          errnoText(errno) + "), and SQLite makes its log " +
                                          "and index (" + name_ + "-wal, " + name_ + "-shm) there");
        return readOnlyLedger(name_);
    }

    // Called while another connection holds the lock: retry after a short
    // sleep until the timeout. SQLite's own busy timeout backs off up to
    // 100 ms between tries, so a station could sleep long after the lock
    // was freed. Stations hold it for well under a millisecond, but with a
    // few of them queued a wait of several milliseconds is common, so the
    // tries stay 0.2 ms apart for the first 10 ms.
    static int waitForLock(void* self, int tries)
    {
        auto& db = *static_cast<Database*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (tries == 0)
            db.waitStart_ = now;
        if (now - db.waitStart_ >= db.timeout_)
            return 0;
        ::usleep(tries < 50 ? 200 : 1000);
        return 1;
    }

    struct Prepared {
        std::string sql;
        sqlite3_stmt* stmt;
    };

    std::string name_;
    std::string path_;
    sqlite3* db_ = nullptr;
    std::vector<Prepared> prepared_;
    std::chrono::milliseconds timeout_{0};
    std::chrono::steady_clock::time_point waitStart_;
};

// A ledger refused because it could be opened by a second name: what the
// name is, who would use it, and what to do instead, around one reason.
Error oneNameOnly(const std::string& name, std::string_view what, std::string_view who,
                  std::string_view instead)
{
    std::string message = "ledger " + name;
    message += what;
    message += ": SQLite keeps a ledger's log and locks beside the name it is opened by, so ";
    message += who;
    message += " would give every identity twice; ";
    message += instead;
    return Error(std::move(message));
}

// "ledger <name> has 2 names", and what to do instead.
Error secondName(const std::string& name, nlink_t links)
{
    return oneNameOnly(name, " has " + std::to_string(links) + " names (hard links to one file)",
                       "stations using two names",
                       "remove the other names and give every station the same path");
}

Error mountedOnItsOwn(const std::string& name)
{
    return oneNameOnly(name,
                       " is a file mounted on its own (as a container's volume of one file is)",
                       "stations using it by another name",
                       "mount the directory that holds it instead, and give every station the "
                       "same path");
}

Error inUseUnderAnotherName(const std::string& name)
{
    return oneNameOnly(
        name, " is in use under another name (moved or linked while a station has it open)",
        "a station using this name",
        "give every station the name the running ones use, or stop them first");
}

// The station's own locks on the ledger's file, which tell a second name
// of it while another process has it open. They are open file description
// locks (F_OFD_*): closing another descriptor of the file does not drop
// them, and one process's two connections (a station's loop and its page)
// see each other's. They sit far past SQLite's own lock bytes, which start
// at 0x40000000 and span 512 bytes, so the two never meet.
//
// Every opener holds a read lock on kOpenByte for its connection's life.
// Before it opens the database it takes a write lock on kQueueByte, until
// its connection has its log index (-shm) open, so that the first two
// openers queue. A read lock on kOpenByte then means the ledger is open,
// and a connection that has it open holds a read lock on the -shm's
// dead-man switch byte: when the -shm beside this opener's name shows
// none, the ledger is open through another name's.
constexpr off_t kOpenByte = off_t{1} << 40;
constexpr off_t kQueueByte = kOpenByte + 1;
// SQLite's unix VFS: the WAL-index's 8 lock bytes start at byte 120 of the
// -shm, and its dead-man switch follows them.
constexpr off_t kShmDeadManSwitch = 128;

// The lock of type (F_RDLCK, F_WRLCK, F_UNLCK) on the one byte at offset,
// as fcntl takes it.
struct flock byteLock(short type, off_t offset)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return lock;
}

// Whether another open file description holds a lock on the byte at
// offset of the file open as fd that a write lock would meet; the errno
// of a failed look.
std::variant<bool, int> byteHeld(int fd, off_t offset)
{
    struct flock lock = byteLock(F_WRLCK, offset);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return errno;
    return lock.l_type != F_UNLCK;
}

// The -shm files (their real paths) through which this process has each
// ledger file open, one entry per connection: whether another connection
// of this process has it open, and through which name, is asked here and
// not of the -shm, since opening and closing a -shm would drop the locks
// this process's connections hold on it.
class OpenLedgers {
public:
    static OpenLedgers& ofThisProcess()
    {
        static OpenLedgers open;
        return open;
    }

    // Whether this process has the ledger open: through shm, or another.
    std::optional<bool> throughIndex(const FileId& ledger, const std::string& shm)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        std::optional<bool> through;
        for (const auto& [id, index] : open_)
            if (id == ledger)
                through = through.value_or(true) && index == shm;
        return through;
    }

    void add(const FileId& ledger, const std::string& shm)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        open_.emplace_back(ledger, shm);
    }

    void remove(const FileId& ledger, const std::string& shm)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        const auto at = std::find(open_.begin(), open_.end(), std::pair(ledger, shm));
        if (at != open_.end())
            open_.erase(at);
    }

private:
    std::mutex lock_;
    std::vector<std::pair<FileId, std::string>> open_;
};

// Whether a connection of another process holds the -shm at path open:
// no -shm, none.
std::variant<bool, int> indexInUse(const std::string& path)
{
    const Descriptor shm(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (shm.get() < 0)
        return errno == ENOENT ? std::variant<bool, int>(false) : errno;
    return byteHeld(shm.get(), kShmDeadManSwitch);
}

// The ledger's file as the station opened it, to tell before each
// allocation that it still is the one every station sees. SQLite keeps its
// log and locks (-wal, -shm) beside the name it opens, so two names of one
// file (a hard link, the file mounted at a second path) are two logs and
// two locks for one database, whose writers never meet; and a file deleted
// under a station takes boards that no one else sees and that are lost
// when it is closed. A symbolic link is safe: SQLite resolves it.
//
// The station's own descriptor of the file is kept open until SQLite has
// closed its own: closing any descriptor of a file drops every POSIX lock
// the process holds on it, SQLite's included.
class LedgerFile {
public:
    // Opens path, and refuses a ledger with a second name, or open under
    // another name; waits up to timeout for another opener of the ledger
    // to finish its open.
    static Result<LedgerFile> open(const std::string& path, const std::string& name,
                                   std::chrono::milliseconds timeout)
    {
        constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        // Writable for the queue's write lock; a ledger this user may only
        // read is opened to be read, and queues behind nobody.
        int fd = ::open(path.c_str(), O_RDWR | kFlags);
        if (fd < 0 && (errno == EACCES || errno == EROFS))
            fd = ::open(path.c_str(), O_RDONLY | kFlags);
        if (fd < 0)
            return ledgerFault(name, errnoText(errno));
        LedgerFile file(fd, path, name);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return ledgerFault(name, errnoText(errno));
        file.dev_ = st.st_dev;
        file.ino_ = st.st_ino;
        if (st.st_nlink != 1)
            return secondName(name, st.st_nlink);
        // The directory the file really is in, where SQLite puts its log.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real)
            return ledgerFault(name, errnoText(errno));
        const std::string realPath = real;
        std::free(real);
        const std::string dir = realPath.substr(0, std::max<std::size_t>(1, realPath.rfind('/')));
        const auto here = fileState(realPath);
        const auto above = fileState(dir);
        if (here.index() != 0 || above.index() != 0)
            return ledgerFault(
                name, errnoText(here.index() != 0 ? std::get<1>(here) : std::get<1>(above)));
        file.dirDev_ = std::get<0>(above).dev;
        file.dirMount_ = std::get<0>(above).mount;
        const FileState& state = std::get<0>(here);
        if (state.mount != 0 ? state.mount != file.dirMount_
                             : state.dev != file.dirDev_ || isMountPoint(realPath))
            return mountedOnItsOwn(name);
        if (auto err = file.takeOpenLocks(realPath + "-shm", timeout))
            return *err;
        return file;
    }

    // Lets the next opener look, once this connection has its -shm open.
    void opened()
    {
        struct flock lock = byteLock(F_UNLCK, kQueueByte);
        (void)::fcntl(fd_, F_OFD_SETLK, &lock);
    }

    // Lets go of the mark of an open ledger, before the connection closes
    // its -shm: an opener meanwhile finds the ledger closed, not open
    // through another name.
    void closing()
    {
        struct flock lock = byteLock(F_UNLCK, kOpenByte);
        (void)::fcntl(fd_, F_OFD_SETLK, &lock);
    }

    LedgerFile(LedgerFile&& other) noexcept
            : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
              name_(std::move(other.name_)), dev_(other.dev_), ino_(other.ino_),
              dirDev_(other.dirDev_), dirMount_(other.dirMount_),
              shm_(std::exchange(other.shm_, {}))
    {}
    LedgerFile& operator=(LedgerFile&&) = delete;
    LedgerFile(const LedgerFile&) = delete;
    LedgerFile& operator=(const LedgerFile&) = delete;
    ~LedgerFile()
    {
        if (!shm_.empty())
            OpenLedgers::ofThisProcess().remove(FileId{dev_, ino_}, shm_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    // An fstat of the open file and a statx of its name: cheap enough for
    // every allocation. (Where statx tells no mount, a file mounted on its
    // own from the same file system shows only in the mount table, which
    // open reads, not here.)
    std::optional<Error> check() const
    {
        struct stat open {};
        if (::fstat(fd_, &open) != 0)
            return ledgerFault(name_, errnoText(errno));
        if (open.st_nlink == 0)
            return Error("ledger " + name_ +
                         " was deleted while it was open: nothing more is allocated from it, as "
                         "no other station sees its boards and they are lost when it is closed");
        const auto named = fileState(path_);
        if (named.index() != 0) {
            if (std::get<1>(named) != ENOENT)
                return ledgerFault(name_, errnoText(std::get<1>(named)));
            return Error("ledger " + name_ +
                         " is no longer at its name (moved away while it was open): nothing "
                         "more is allocated from it, as no other station finds its boards");
        }
        const FileState& state = std::get<0>(named);
        if (state.dev != dev_ || state.ino != ino_)
            return Error("ledger " + name_ +
                         " is another file than the one opened (replaced while it was open): "
                         "nothing more is allocated from the old one, whose boards no other "
                         "station sees");
        if (state.links != 1)
            return secondName(name_, state.links);
        if (state.mount != 0 ? state.mount != dirMount_ : state.dev != dirDev_)
            return mountedOnItsOwn(name_);
        return std::nullopt;
    }

private:
    // Queues behind another opener (up to timeout), refuses the ledger
    // when another name's connection has it open, and marks it open by
    // this one.
    std::optional<Error> takeOpenLocks(const std::string& shm, std::chrono::milliseconds timeout)
    {
        const int mode = ::fcntl(fd_, F_GETFL);
        if (mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
            const auto until = std::chrono::steady_clock::now() + timeout;
            struct flock queue = byteLock(F_WRLCK, kQueueByte);
            // Another opener holds it for the few milliseconds of its open.
            while (::fcntl(fd_, F_OFD_SETLK, &queue) != 0) {
                if (errno != EAGAIN && errno != EACCES && errno != EINTR)
                    return ledgerFault(name_, errnoText(errno));
                if (std::chrono::steady_clock::now() >= until)
                    return lockTimeout(name_, timeout);
                ::usleep(1000);
                queue = byteLock(F_WRLCK, kQueueByte);
            }
        }
        OpenLedgers& here = OpenLedgers::ofThisProcess();
        if (const auto own = here.throughIndex(FileId{dev_, ino_}, shm)) {
            if (!*own)
                return inUseUnderAnotherName(name_);
        } else if (auto err = checkNotOpenElsewhere(shm)) {
            return err;
        }
        struct flock mark = byteLock(F_RDLCK, kOpenByte);
        if (::fcntl(fd_, F_OFD_SETLK, &mark) != 0)
            return ledgerFault(name_, errnoText(errno));
        here.add(FileId{dev_, ino_}, shm);
        shm_ = shm;
        return std::nullopt;
    }

    // Refuses the ledger when another process has it open (its mark on
    // kOpenByte) and the -shm beside this name is not in use. A process
    // that is ending lets go of its -shm and its mark one after the other,
    // in either order when it is killed: what looks like another name is
    // looked at again for a moment before it is taken for one.
    std::optional<Error> checkNotOpenElsewhere(const std::string& shm) const
    {
        constexpr auto kSettle = std::chrono::milliseconds(200);
        const auto until = std::chrono::steady_clock::now() + kSettle;
        for (;;) {
            const auto open = byteHeld(fd_, kOpenByte);
            if (open.index() != 0)
                return ledgerFault(name_, errnoText(std::get<1>(open)));
            if (!std::get<0>(open))
                return std::nullopt;
            const auto index = indexInUse(shm);
            if (index.index() != 0)
                return ledgerFault(name_, errnoText(std::get<1>(index)));
            if (std::get<0>(index))
                return std::nullopt;
            if (std::chrono::steady_clock::now() >= until)
                return inUseUnderAnotherName(name_);
            ::usleep(1000);
        }
    }

    LedgerFile(int fd, std::string path, std::string name)
            : fd_(fd), path_(std::move(path)), name_(std::move(name))
    {}

    int fd_;
    std::string path_;
    std::string name_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    dev_t dirDev_ = 0;           // of the directory it is in
    std::uint64_t dirMount_ = 0; // 0: the kernel does not say
    std::string shm_;            // the real path of its -shm, once marked open
};

// The file init makes a ledger in: under a name of its own beside the
// ledger's (path.init-PID) until the ledger is complete, then linked to its
// name. link never replaces a file, so two inits racing, or a file
// appearing meanwhile, cannot lose a ledger; and a killed init leaves no
// half-made one at path. The name of its own goes with it, whatever came of
// the ledger.
class NewLedgerFile {
public:
    explicit NewLedgerFile(std::string path)
            : path_(std::move(path)), temp_(path_ + ".init-" + std::to_string(::getpid()))
    {
        ::unlink(temp_.c_str());
    }
    NewLedgerFile(NewLedgerFile&& other) noexcept
            : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {}))
    {}
    NewLedgerFile& operator=(NewLedgerFile&&) = delete;
    NewLedgerFile(const NewLedgerFile&) = delete;
    NewLedgerFile& operator=(const NewLedgerFile&) = delete;
    ~NewLedgerFile()
    {
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }

    const std::string& temp() const { return temp_; }

    // The complete ledger, closed, takes its name, and the directory is
    // synced with its new name in it.
    std::optional<Error> takeName()
    {
        std::optional<Error> err;
        if (::link(temp_.c_str(), path_.c_str()) != 0)
            err =
                errno == EEXIST ? alreadyInitialised(path_) : ledgerFault(path_, errnoText(errno));
        ::unlink(std::exchange(temp_, {}).c_str());
        if (!err)
            if (const int syncErr = syncDirectoryOf(path_))
                err = ledgerFault(path_,
                                  "sync the directory of " + path_ + ": " + errnoText(syncErr));
        return err;
    }

private:
    std::string path_;
    std::string temp_;
};

// The statements of an allocation and of a recording that are SQLite's
// own; with the shared ones (ledger/sql.h), prepared before the write lock
// is taken.
constexpr std::string_view kInsertTemplate =
    "INSERT INTO templates (sha256, body) VALUES (?1, ?2) ON CONFLICT (sha256) DO NOTHING";
constexpr std::string_view kInsertBoard =
    "INSERT INTO boards (serial, counter, variant, state, station, allocated, updated, "
    "board_date, pool, template_name, template_sha256, allocation, work_order, software) "
    "VALUES (?1, ?2, ?3, 'allocated', ?4, ?5, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr std::string_view kInsertMac = "INSERT INTO macs (mac, serial, idx) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpdatePool = "UPDATE pools SET next_mac = ?1 WHERE first_mac = ?2";
constexpr std::string_view kUpdateCounter = "UPDATE ledger SET next_counter = ?1 WHERE id = 1";
constexpr std::string_view kInsertEvent =
    "INSERT INTO events (serial, seq, event_time, station, event, detail, image_sha256, software) "
    "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, ?4, ?5, ?6, ?7 FROM events WHERE serial = ?1";
// The outbox's row (?1 the event id) for the board's (?2) latest event,
// just inserted.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO outbox (event_id, serial, seq) SELECT ?1, ?2, MAX(seq) FROM events "
    "WHERE serial = ?2";
// The outbox's rows of the orders in ?1, a JSON array.
constexpr std::string_view kInOrders = "o.id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kUpdateBoard =
    "UPDATE boards SET state = ?2, updated = ?3, common_crc = COALESCE(?4, common_crc), "
    "device_crc = COALESCE(?5, device_crc), image_sha256 = COALESCE(?6, image_sha256), "
    "board_date = COALESCE(?7, board_date) WHERE serial = ?1";

class SqliteLedger final : public LedgerBackend {
public:
    // An initialised ledger, opened.
    SqliteLedger(LedgerFile file, std::unique_ptr<Database> db)
            : name_(db->name()), file_(std::move(file)), db_(std::move(db))
    {}
    // A new one, for init, in its file of its own.
    SqliteLedger(NewLedgerFile made, std::unique_ptr<Database> db)
            : name_(db->name()), made_(std::move(made)), db_(std::move(db))
    {}

    ~SqliteLedger() override
    {
        if (file_)
            file_->closing();
    }
    SqliteLedger(const SqliteLedger&) = delete;
    SqliteLedger& operator=(const SqliteLedger&) = delete;

    const std::string& name() const override { return name_; }

    std::optional<Error> transaction(Access access, Commit commit,
                                     const std::function<std::optional<Error>()>& body) override
    {
        const bool writing = access == Access::Write;
        if (writing && file_)
            db_->prepare({kSelectLedger, kSelectPools, kInsertTemplate, kInsertBoard, kInsertMac,
                          kUpdatePool, kUpdateCounter, kInsertEvent, kSelectState, kUpdateBoard,
                          kInsertOutbox});
        if (auto err = db_->run(writing, body))
            return err;
        if (writing && commit == Commit::Durable)
            return db_->syncLog();
        return std::nullopt;
    }

    std::optional<Error> durable(const std::string&) override { return db_->syncLog(); }

    // A file does not lose its connection.
    std::optional<Error> reconnect() override { return std::nullopt; }

    // A new ledger's file is init's own until it takes its name.
    std::optional<Error> checkFile() override { return file_ ? file_->check() : std::nullopt; }

    std::optional<Error> publishLedger() override
    {
        if (!made_)
            return std::nullopt;
        // Stations share the file through the write-ahead log: readers do
        // not wait for writers, and a commit appends instead of rewriting.
        if (auto err = db_->exec("PRAGMA journal_mode = WAL"))
            return err;
        db_.reset();
        return made_->takeName();
    }

    std::optional<Error> claimForInit() override { return std::nullopt; }

    std::optional<Error> createSchema() override
    {
        return db_->exec(ledgerSchema(kSqliteTypes).c_str());
    }

    std::optional<Error> insertLedger(const LedgerSetup& setup, std::int64_t schemaVersion) override
    {
        Statement ledger = db_->statement(kInsertLedger);
        ledger.bind(1, schemaVersion).bind(2, setup.pattern.text());
        return done(ledger.bind(3, setup.firstCounter).bind(4, setup.time).run());
    }

    Result<std::int64_t> schemaVersion() override
    {
        Statement select = db_->statement(kSelectSchemaVersion);
        const int rc = select.step();
        if (rc == SQLITE_ROW)
            return select.integer(0);
        if (rc == SQLITE_DONE ||
            (rc == SQLITE_ERROR && std::string_view(db_->message()).starts_with("no such table")))
            return notInitialised(db_->name());
        return db_->fault(rc);
    }

    std::optional<Error> upgradeSchema(std::int64_t from) override
    {
        return db_->exec(schemaUpgrade(from, kSqliteTypes).c_str());
    }

    Result<LedgerSummary> readSummary(bool) override
    {
        // A writing transaction holds the database's write lock already.
        Statement select = db_->statement(kSelectLedger);
        const int rc = select.step();
        if (rc != SQLITE_ROW)
            return rc == SQLITE_DONE ? notInitialised(db_->name()) : db_->fault(rc);
        auto pattern = parseSerialPattern(select.text(0));
        if (!pattern)
            return ledgerFault(db_->name(), "serial pattern: " + pattern.error().message());
        Statement pools = db_->statement(kSelectPools);
        LedgerSummary summary{std::move(pattern).value(), select.number(1), {}};
        int prc;
        while ((prc = pools.step()) == SQLITE_ROW)
            summary.pools.push_back({{pools.number(0), pools.number(1)}, pools.number(2)});
        if (prc != SQLITE_DONE)
            return db_->fault(prc);
        return summary;
    }

    std::optional<Error> insertPool(const MacRange& range, const std::string& time) override
    {
        Statement insert = db_->statement(kInsertPool);
        return done(insert.bind(1, range.first).bind(2, range.last).bind(3, time).run());
    }

    std::optional<Error> insertBoard(const NewBoard& board) override
    {
        const AllocationRequest& request = board.request;
        const Allocation& allocation = board.allocation;
        Statement templ = db_->statement(kInsertTemplate);
        if (auto err = done(
                templ.bind(1, request.templateSHA256).bindBytes(2, request.templateText).run()))
            return err;

        Statement insert = db_->statement(kInsertBoard);
        insert.bind(1, allocation.serial).bind(2, allocation.counter).bind(3, request.variant);
        insert.bind(4, request.station).bind(5, request.time).bind(6, request.date);
        insert.bind(7, board.pool).bind(8, request.templateName);
        insert.bind(9, request.templateSHA256).bind(10, allocation.id);
        insert.bindOrNull(11, request.workOrder).bindOrNull(12, request.software);
        if (auto err = done(insert.run()))
            return err;

        // Prepared only for a board that has fields: most have none, and a
        // program run prepares every statement it uses once.
        for (const BoardField& f : request.fields) {
            Statement field = db_->statement(kInsertField);
            if (auto err =
                    done(field.bind(1, allocation.serial).bind(2, f.name).bind(3, f.value).run()))
                return err;
        }

        Statement mac = db_->statement(kInsertMac);
        for (std::size_t i = 0; i < allocation.macs.size(); ++i) {
            mac.reset();
            mac.bind(1, allocation.macs[i]).bind(2, allocation.serial);
            if (auto err = done(mac.bind(3, static_cast<std::int64_t>(i)).run()))
                return err;
        }

        Statement next = db_->statement(kUpdatePool);
        if (auto err = done(next.bind(1, allocation.macs.back() + 1).bind(2, board.pool).run()))
            return err;
        Statement counter = db_->statement(kUpdateCounter);
        if (auto err = done(counter.bind(1, allocation.counter + 1).run()))
            return err;
        return insertEvent(allocation.serial, request.time, request.station, EventKind::Allocated,
                           "", "", request.software);
    }

    Result<std::string> allocatedAs(const std::string& allocationId) override
    {
        Statement select = db_->statement(kSelectAllocation);
        const int rc = select.bind(1, allocationId).step();
        if (rc == SQLITE_ROW)
            return select.text(0);
        if (rc == SQLITE_DONE)
            return std::string();
        return db_->fault(rc);
    }

    Result<BoardState> lockBoard(const std::string& serial) override
    {
        Statement select = db_->statement(kSelectState);
        const int rc = select.bind(1, serial).step();
        if (rc == SQLITE_DONE)
            return unknownBoard(db_->name(), serial);
        if (rc != SQLITE_ROW)
            return db_->fault(rc);
        const auto state = parseState(select.text(0));
        if (!state)
            return ledgerFault(db_->name(), "board " + serial + " has state " + select.text(0));
        return *state;
    }

    std::optional<Error> updateBoard(const RecordedEvent& event) override
    {
        const Outcome& outcome = event.outcome;
        Statement update = db_->statement(kUpdateBoard);
        update.bind(1, outcome.serial).bind(2, std::string_view(stateName(event.next)));
        update.bind(3, outcome.time).bindOrNull(4, outcome.commonCRC);
        update.bindOrNull(5, outcome.deviceCRC).bindOrNull(6, outcome.sha256);
        if (auto err = done(update.bindOrNull(7, outcome.date).run()))
            return err;
        if (auto err = insertEvent(outcome.serial, outcome.time, outcome.station, outcome.kind,
                                   outcome.detail, outcome.sha256, event.software))
            return err;
        if (event.outboxId.empty())
            return std::nullopt;
        Statement outbox = db_->statement(kInsertOutbox);
        return done(outbox.bind(1, event.outboxId).bind(2, outcome.serial).run());
    }

    Result<std::vector<BoardEntry>> readBoards(const BoardQuery& query) override
    {
        // The templates' bytes are read board by board (readTemplate).
        Statement select = db_->statement(boardsQuery(query, false));
        const std::vector<std::string> values = boardsQueryValues(query);
        for (std::size_t i = 0; i < values.size(); ++i)
            select.bind(static_cast<int>(i + 1), std::string_view(values[i]));
        std::vector<BoardEntry> found;
        int rc;
        while ((rc = select.step()) == SQLITE_ROW)
            found.push_back(boardFromRow(select));
        if (rc != SQLITE_DONE)
            return db_->fault(rc);
        if (query.withTemplate)
            for (BoardEntry& board : found)
                if (auto err = readTemplate(board))
                    return *err;
        if (auto err = readDetails(found, query.serial))
            return *err;
        return found;
    }

    Result<std::vector<StationActivity>> readStationActivity(const EventWindow& window) override
    {
        Statement select = db_->statement(stationActivityQuery());
        select.bind(1, window.hourAgo).bind(2, window.dayStart).bind(3, window.since());
        std::vector<StationActivity> found;
        int rc;
        while ((rc = select.step()) == SQLITE_ROW)
            found.push_back(activityFromRow(select));
        if (rc != SQLITE_DONE)
            return db_->fault(rc);
        return found;
    }

    Result<std::vector<std::int64_t>> leaseOutbox(const OutboxLease& lease) override
    {
        Statement update = db_->statement(leaseOutboxQuery(false, kClock));
        update.bind(1, lease.claimer).bind(2, lease.until).bind(3, lease.now);
        update.bind(4, lease.limit).bind(5, lease.serial).bind(6, lease.leaseSeconds);
        std::vector<std::int64_t> orders;
        if (auto err =
                eachRow(update, [&](const Statement& row) { orders.push_back(row.integer(0)); }))
            return *err;
        return orders;
    }

    Result<std::vector<OutboxFacts>>
    readOutboxEvents(const std::vector<std::int64_t>& orders) override
    {
        std::string list = "[";
        for (const std::int64_t order : orders) {
            if (list.size() > 1)
                list += ',';
            list += std::to_string(order);
        }
        list += "]";
        std::vector<OutboxFacts> found;
        Statement events = db_->statement(outboxEventsQuery(kInOrders));
        if (auto err = eachRow(events.bind(1, list), [&](const Statement& row) {
                found.push_back(outboxFactsFromRow(row));
            }))
            return *err;
        BoardDetails details(found);
        Statement macs = db_->statement(outboxMacsQuery(kInOrders));
        if (auto err =
                eachRow(macs.bind(1, list), [&](const Statement& row) { details.addMac(row); }))
            return *err;
        Statement fields = db_->statement(outboxFieldsQuery(kInOrders));
        if (auto err =
                eachRow(fields.bind(1, list), [&](const Statement& row) { details.addField(row); }))
            return *err;
        BoardDetails::share(found);
        return found;
    }

    Result<bool> markOutbox(const OutboxMark& mark) override
    {
        using Kind = OutboxMark::Kind;
        static const std::string tryAgain = markTryAgainQuery(kClock);
        Statement update =
            db_->statement(mark.kind == Kind::Delivered  ? std::string_view(kMarkDelivered)
                           : mark.kind == Kind::TryAgain ? std::string_view(tryAgain)
                           : mark.kind == Kind::Rejected ? std::string_view(kMarkRejected)
                                                         : std::string_view(kReleaseOutbox));
        update.bind(1, mark.id);
        if (mark.kind == Kind::Released)
            update.bind(2, mark.claimer);
        else if (mark.kind == Kind::Rejected)
            update.bind(2, mark.status)
                .bind(3, mark.answer)
                .bind(4, mark.error)
                .bind(5, mark.claimer);
        else if (mark.kind == Kind::TryAgain)
            update.bind(2, mark.error)
                .bind(3, mark.time)
                .bind(4, mark.delaySeconds)
                .bind(5, mark.claimer);
        else
            update.bind(2, mark.time);
        std::uint64_t marked = 0;
        if (auto err = eachRow(update, [&](const Statement&) { ++marked; }))
            return *err;
        return marked > 0;
    }

    Result<std::uint64_t> requeueRejected() override
    {
        Statement update = db_->statement(kRequeueRejected);
        std::uint64_t requeued = 0;
        if (auto err = eachRow(update, [&](const Statement&) { ++requeued; }))
            return *err;
        return requeued;
    }

    Result<std::vector<OutboxRow>> readOutboxRows() override
    {
        Statement select = db_->statement(kSelectOutboxRows);
        std::vector<OutboxRow> rows;
        if (auto err = eachRow(
                select, [&](const Statement& row) { rows.push_back(outboxRowFromRow(row)); }))
            return *err;
        return rows;
    }

    Result<std::uint64_t> countPendingOutbox(const PendingScope& scope) override
    {
        Statement count =
            db_->statement(scope.serial.empty() ? kCountStationPending : kCountBoardPending);
        if (scope.serial.empty())
            count.bind(1, scope.station).bind(2, scope.since);
        else
            count.bind(1, scope.serial);
        std::uint64_t pending = 0;
        if (auto err = eachRow(count, [&](const Statement& row) { pending = row.number(0); }))
            return *err;
        return pending;
    }

    Result<OutboxSummary> readOutboxSummary() override
    {
        OutboxSummary summary;
        Statement counts = db_->statement(kSelectOutboxCounts);
        if (auto err =
                eachRow(counts, [&](const Statement& row) { outboxCountsFromRow(row, summary); }))
            return *err;
        Statement last = db_->statement(kSelectLastOutboxError);
        if (auto err = eachRow(last, [&](const Statement& row) {
                summary.lastError = row.text(0);
                summary.lastErrorTime = row.text(1);
            }))
            return *err;
        return summary;
    }

private:
    // Nothing for a statement that ran to its end; its error otherwise.
    std::optional<Error> done(int rc) const
    {
        if (rc == SQLITE_DONE)
            return std::nullopt;
        return db_->fault(rc);
    }

    std::optional<Error> insertEvent(const std::string& serial, const std::string& time,
                                     const std::string& station, EventKind kind,
                                     std::string_view detail, std::string_view imageSHA256,
                                     std::string_view software)
    {
        Statement event = db_->statement(kInsertEvent);
        event.bind(1, serial).bind(2, time).bind(3, station);
        event.bind(4, std::string_view(eventName(kind))).bind(5, detail);
        return done(event.bindOrNull(6, imageSHA256).bindOrNull(7, software).run());
    }

    // The rows a statement returns, each read by take; its error otherwise.
    template <typename Take>
    std::optional<Error> eachRow(Statement& statement, Take&& take)
    {
        int rc;
        while ((rc = statement.step()) == SQLITE_ROW)
            take(statement);
        return done(rc);
    }

    std::optional<Error> readTemplate(BoardEntry& board)
    {
        Statement templ = db_->statement(
            "SELECT t.body FROM templates t JOIN boards b ON "
            "b.template_sha256 = t.sha256 WHERE b.serial = ?1");
        if (const int rc = templ.bind(1, board.serial).step(); rc != SQLITE_ROW)
            return db_->fault(rc);
        board.templateText = templ.text(0);
        return std::nullopt;
    }

    // The addresses and the history of the boards (all, or the one with
    // serial onlySerial), each given to its board.
    std::optional<Error> readDetails(std::vector<BoardEntry>& boards, const std::string& onlySerial)
    {
        BoardDetails details(boards);
        Statement macs = db_->statement(macRowsQuery(!onlySerial.empty()));
        Statement events = db_->statement(eventRowsQuery(!onlySerial.empty()));
        if (!onlySerial.empty()) {
            macs.bind(1, onlySerial);
            events.bind(1, onlySerial);
        }
        int rc;
        while ((rc = macs.step()) == SQLITE_ROW)
            details.addMac(macs);
        if (rc != SQLITE_DONE)
            return db_->fault(rc);
        while ((rc = events.step()) == SQLITE_ROW)
            details.addEvent(events);
        if (rc != SQLITE_DONE)
            return db_->fault(rc);
        Statement fields = db_->statement(fieldRowsQuery(!onlySerial.empty()));
        if (!onlySerial.empty())
            fields.bind(1, onlySerial);
        return eachRow(fields, [&](const Statement& row) { details.addField(row); });
    }

    std::string name_;
    // Declared before the connection, so that they are closed and removed
    // after it.
    std::optional<LedgerFile> file_;
    std::optional<NewLedgerFile> made_;
    std::unique_ptr<Database> db_;
};

// A process that still has open, deleted, the file that was at path: its
// id and the descriptor's number; nothing when none of the processes this
// user may look at has. The kernel shows such a descriptor's link as the
// real path with " (deleted)" after it.
struct HeldFile {
    std::string pid;
    std::string fd;
};

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

std::optional<HeldFile> deletedFileHeldOpen(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real)
        return std::nullopt;
    std::string held = real;
    std::free(real);
    if (!held.ends_with('/'))
        held += '/';
    held += path.substr(slash + 1);
    held += " (deleted)";
    const std::string self = std::to_string(::getpid());
    const Directory proc(::opendir("/proc"));
    if (!proc)
        return std::nullopt;
    while (const dirent* process = ::readdir(proc.get())) {
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        const std::string fds = "/proc/" + pid + "/fd";
        const Directory open(::opendir(fds.c_str()));
        if (!open)
            continue;
        while (const dirent* fd = ::readdir(open.get())) {
            char link[PATH_MAX];
            const ssize_t n = ::readlink((fds + "/" + fd->d_name).c_str(), link, sizeof link);
            if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == held)
                return HeldFile{pid, fd->d_name};
        }
    }
    return std::nullopt;
}

} // namespace

Result<std::unique_ptr<LedgerBackend>> newSqliteLedger(const std::string& path,
                                                       const LedgerOptions& options)
{
    // A file is shown by its path.
    const std::string& name = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return alreadyInitialised(name);
    if (errno != ENOENT)
        return ledgerFault(name, errnoText(errno));
    // A station whose ledger was deleted under it goes on until its next
    // board: a new ledger at the path now would hand out its serial numbers
    // and addresses again.
    if (const auto held = deletedFileHeldOpen(path)) {
        const std::string open = "/proc/" + held->pid + "/fd/";
        std::string copy = open + held->fd;
        if (const auto log = deletedFileHeldOpen(path + "-wal"); log && log->pid == held->pid)
            copy += " (and its log, " + path + "-wal, out of " + open + log->fd + ")";
        return Error("ledger " + name + " was deleted, but process " + held->pid +
                     " still has it open, and a new ledger here would give its serial numbers "
                     "and addresses again: stop that station first; until it stops, the old "
                     "ledger can be copied out of " +
                     copy);
    }
    // A log left by a ledger whose file was deleted without it (a station
    // killed while it had the ledger open leaves its log behind): SQLite
    // would take it for the new ledger's and play its pages into the new
    // file. It may hold the old ledger's last boards, so it is the
    // operator's to move away, not init's to delete.
    for (const std::string suffix : {"-wal", "-journal"}) {
        const std::string log = path + suffix;
        if (::lstat(log.c_str(), &st) == 0)
            return Error("ledger " + name + ": " + log +
                         " is left from a ledger that was deleted without it, and would be "
                         "taken for the new ledger's log: move it away" +
                         (suffix == "-wal" ? " (with " + path + "-shm)" : std::string()) +
                         " first");
        if (errno != ENOENT)
            return ledgerFault(name, log + ": " + errnoText(errno));
    }

    NewLedgerFile made(path);
    auto db = std::make_unique<Database>(name);
    if (auto err =
            db->open(made.temp(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options.lockTimeout))
        return *err;
    return std::unique_ptr<LedgerBackend>(
        std::make_unique<SqliteLedger>(std::move(made), std::move(db)));
}

Result<std::unique_ptr<LedgerBackend>> openSqliteLedger(const std::string& path,
                                                        const LedgerOptions& options)
{
    auto db = std::make_unique<Database>(path);
    // Opening would create a missing file; a missing ledger must stay
    // missing, so that a mistyped path is not taken for an empty ledger.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? notInitialised(db->name())
                               : ledgerFault(db->name(), errnoText(errno));
    auto file = LedgerFile::open(path, db->name(), options.lockTimeout);
    if (!file)
        return file.error();
    if (auto err = db->open(path, SQLITE_OPEN_READWRITE, options.lockTimeout))
        return *err;
    // SQLite opens the -shm at the connection's first read; whatever that
    // read finds wrong, the schema's check finds again and says.
    (void)db->exec("PRAGMA schema_version");
    file.value().opened();
    return std::unique_ptr<LedgerBackend>(
        std::make_unique<SqliteLedger>(std::move(file).value(), std::move(db)));
}
