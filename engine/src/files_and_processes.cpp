// Files, folders, processes and random bytes of the machine behind the engine's path forms.
#include <kestro_standin/folders.hpp>

#include <godot_cpp/classes/crypto.hpp>
#include <godot_cpp/classes/dir_access.hpp>
#include <godot_cpp/classes/file_access.hpp>
#include <godot_cpp/classes/os.hpp>
#include <godot_cpp/classes/project_settings.hpp>
#include <godot_cpp/core/memory.hpp>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestro_standin
{
namespace
{
std::string res_folder = "/tmp";
std::string user_folder = "/tmp";
godot::OS *os_singleton = nullptr;
} // namespace

void set_project_folders(const std::string &p_res, const std::string &p_user)
{
    res_folder = p_res;
    user_folder = p_user;
}

namespace detail
{
void create_os() { os_singleton = memnew(godot::OS); }
void destroy_os()
{
    godot::memdelete(os_singleton);
    os_singleton = nullptr;
}
} // namespace detail
} // namespace kestro_standin

namespace godot
{
namespace
{
// The files and folders below are reached through this step, which calls through the
// ProjectSettings singleton, so it must exist before a path is used.
std::string machine_path(const String &p_path)
{
    return std::string(ProjectSettings::get_singleton()->globalize_path(p_path).utf8().get_data());
}
} // namespace

String ProjectSettings::globalize_path(const String &p_path) const
{
    for (const auto &[prefix, folder] : {std::pair<const char *, const std::string *>{"res://", &kestro_standin::res_folder},
                                         {"user://", &kestro_standin::user_folder}}) {
        if (p_path.begins_with(prefix)) {
            const String rest = p_path.substr(String(prefix).length());
            return String::utf8(folder->c_str()) + (rest.is_empty() ? String() : String("/") + rest);
        }
    }
    return p_path;
}

OS *OS::get_singleton() { return kestro_standin::os_singleton; }

int32_t OS::execute(const String &p_path, const PackedStringArray &p_arguments, const Array &p_output, bool p_read_stderr,
                    bool /*p_open_console*/)
{
    // args owns the bytes and argv only points into them. All strings must be in place before the
    // pointers are taken, since a growing vector may move them.
    std::vector<std::string> args = {std::string(p_path.utf8().get_data())};
    for (int64_t i = 0; i < p_arguments.size(); ++i) {
        args.emplace_back(p_arguments[i].utf8().get_data());
    }
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        // The child's output goes into the pipe. Its error stream joins it only on request and
        // otherwise stays the one inherited from this process.
        dup2(pipe_fds[1], STDOUT_FILENO);
        if (p_read_stderr) {
            dup2(pipe_fds[1], STDERR_FILENO);
        }
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // execv returns only when it fails, and it does not search PATH. _exit then ends the child
        // without running exit handlers or flushing stdio buffers copied from the parent; the
        // parent reads 127 as "not started".
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its write end, or the read below would never see the end of the
    // output.
    close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    // The pipe is drained before waitpid: a child with more output than the pipe holds would block
    // on writing while the parent waited for it. A read interrupted by a signal is tried again.
    for (;;) {
        const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
        if (got > 0) {
            output.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The parameter is const, so the text is appended through a copy. It reaches the caller
    // because copies of an Array share one list.
    Array output_array = p_output;
    output_array.push_back(String::utf8(output.c_str(), static_cast<int64_t>(output.size())));
    // An exit code of 3 returns 3, while a child ended by a signal returns -1. A program that
    // itself exits with 127 also counts as not started.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        return -1; // could not be started (or died)
    }
    return WEXITSTATUS(status);
}

FileAccess::~FileAccess() { close(); }

Ref<FileAccess> FileAccess::open(const String &p_path, ModeFlags p_flags)
{
    // WRITE empties an existing file, READ_WRITE needs the file to exist, and the remaining case
    // creates or empties it for both reading and writing.
    const char *mode = p_flags == READ ? "rb" : (p_flags == WRITE ? "wb" : (p_flags == READ_WRITE ? "r+b" : "w+b"));
    std::FILE *file = std::fopen(machine_path(p_path).c_str(), mode);
    if (!file) {
        return Ref<FileAccess>();
    }
    Ref<FileAccess> access;
    access.instantiate();
    // The FileAccess now owns the handle, and its destructor closes it.
    access->file = file;
    return access;
}

bool FileAccess::file_exists(const String &p_path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts, and a folder does not.
    return stat(machine_path(p_path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An empty file and one that can't be opened both give an empty string.
String FileAccess::get_file_as_string(const String &p_path)
{
    std::FILE *file = std::fopen(machine_path(p_path).c_str(), "rb");
    if (!file) {
        return String();
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return String::utf8(text.c_str(), static_cast<int64_t>(text.size()));
}

void FileAccess::store_string(const String &p_string)
{
    const CharString text = p_string.utf8();
    // Empty text on an open file succeeds, since zero bytes written equals zero asked. OK means
    // stdio took the bytes; they may sit in its buffer until flush or close.
    const bool written = file && std::fwrite(text.get_data(), 1, static_cast<size_t>(text.length()), file) ==
                                     static_cast<size_t>(text.length());
    error = written ? OK : ERR_FILE_CANT_WRITE;
}

void FileAccess::flush()
{
    if (file) {
        std::fflush(file);
    }
}

void FileAccess::close()
{
    if (file) {
        std::fclose(file);
        // Cleared so that the destructor does not close the handle again after an explicit close.
        file = nullptr;
    }
}

DirAccess::~DirAccess() { list_dir_end(); }

Ref<DirAccess> DirAccess::open(const String &p_path)
{
    const std::string folder = machine_path(p_path);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return Ref<DirAccess>();
    }
    Ref<DirAccess> access;
    access.instantiate();
    access->folder = folder;
    return access;
}

Error DirAccess::list_dir_begin()
{
    // Ends a listing still in progress, so starting over does not leak its handle.
    list_dir_end();
    listing = opendir(folder.c_str());
    return listing ? OK : FAILED;
}

String DirAccess::get_next()
{
    if (!listing) {
        return String();
    }
    while (dirent *entry = readdir(static_cast<DIR *>(listing))) {
        struct stat info {};
        // readdir gives a bare name, so the folder goes in front before stat can tell whether the
        // entry is a folder. current_dir describes the entry returned last.
        const std::string full = folder + "/" + entry->d_name;
        current_dir = stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        return String::utf8(entry->d_name);
    }
    // An empty name marks the end; the handle stays open until list_dir_end or the destructor.
    return String();
}

void DirAccess::list_dir_end()
{
    if (listing) {
        closedir(static_cast<DIR *>(listing));
        listing = nullptr;
    }
}

Error DirAccess::remove_absolute(const String &p_path)
{
    // std::remove deletes a file or an empty folder; a folder with contents gives FAILED.
    return std::remove(machine_path(p_path).c_str()) == 0 ? OK : FAILED;
}

PackedByteArray Crypto::generate_random_bytes(int32_t p_size)
{
    PackedByteArray bytes;
    // A negative size counts as zero.
    bytes.resize(p_size > 0 ? p_size : 0);
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A read may deliver fewer bytes than asked, so each round continues at the first unfilled
    // byte.
    for (int64_t done = 0; fd >= 0 && done < bytes.size();) {
        const ssize_t got = read(fd, bytes.ptrw() + done, static_cast<size_t>(bytes.size() - done));
        if (got <= 0) {
            break;
        }
        done += got;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return bytes;
}
} // namespace godot
