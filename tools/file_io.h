// File reading and all-or-nothing file writing for the tool, the clean-up of
// temporary files on an interrupt, and text made safe for JSON and SVG.
//
// Writing. Every output named on the command line is written through a
// transaction (OutputFiles): all contents are staged first, then
//   1. each target is classified (lstat): absent or a regular file is
//      replaced; a character device, a FIFO or a symbolic link is written in
//      place, never replaced (a regular file behind a link is truncated
//      first, as by a shell redirection); a directory, a block device, a
//      socket or a symbolic link to nothing is refused; a target that is the
//      process's own standard output (such as /dev/stdout) is written to
//      descriptor 1, in order with the report;
//   2. each replaced target gets a temporary file in its own directory, named
//      ".<name>.tmp-<random>" and created with O_CREAT | O_EXCL | O_NOFOLLOW,
//      so that nothing planted under that name is followed or reused; it gets
//      the target's permission bits when the target exists (owner and group
//      become the writer's), else 0666 less the umask, as any new file;
//   3. only when every temporary is complete are the in-place targets written
//      and then every temporary renamed over its target.
// A failure in steps 1–3 removes every temporary, so no earlier target is
// changed; in-place targets are written after all temporaries, and a failure
// while writing one of them leaves the replaced targets as they were (what a
// FIFO or a device already took cannot be taken back). Renames in a
// directory the tool just wrote into are not expected to fail; should one
// fail, the targets renamed before it stay replaced. No fsync is done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace thulcara::tool {

/// Reads the whole file at path into content (out). On failure returns false
/// and sets error (out) to a sentence naming the file: it cannot be opened,
/// it is a directory, or a read failed (an error in the middle of the file is
/// never taken for its end).
[[nodiscard]] bool readTextFile(const std::string& path, std::string& content, std::string& error);

/// Gives the whole memory pages within bytes [begin, end) of text back to
/// the system (its size stays; those bytes read as zero afterwards), for a
/// reader done with them: a long log read whole and its parsed columns are
/// then never resident together whole.
void releasePages(std::string& text, std::size_t begin, std::size_t end);

/// A regular file mapped read-only, for parsing in place: its pages come
/// from the page cache as they are read (no copy into a buffer), and
/// release() gives back the ones already parsed, so a long log and its parsed
/// columns are never resident together whole. A page that cannot be read
/// (an input/output error, or a file that shrank while mapped) raises
/// SIGBUS; while a MappedFile is open the tool turns that into the input
/// error "cannot read FILE: ..." (exit status 2) on standard error, so it is
/// never taken for the end of the file. Up to 64 files are mapped at once
/// (a fleet run's workers); beyond that open() declines (read the file).
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    /// Maps the file at path. false with error (out) set when it cannot be
    /// opened or is a directory; false with error empty when it is not a
    /// regular file of at least one byte or cannot be mapped (read it
    /// instead).
    [[nodiscard]] bool open(const std::string& path, std::string& error);

    /// The whole content (empty when nothing is mapped).
    [[nodiscard]] std::string_view text() const;

    /// Gives back the whole pages within bytes [begin, end) of the content;
    /// reading them again reads the file again.
    void release(std::size_t begin, std::size_t end);

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    int slot_ = -1;  // its entry in the fault handler's table
};

/// The outputs of one command, written all or nothing (see the file comment).
/// Destroying an uncommitted set writes nothing.
class OutputFiles {
public:
    OutputFiles() = default;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    ~OutputFiles();

    /// Stages content for path (nothing is written yet).
    void add(std::string path, std::string content);

    /// Writes every staged file. Returns false, with error (out) naming the
    /// file and the reason, when any cannot be written; see the file comment
    /// for what is then left as it was.
    [[nodiscard]] bool commit(std::string& error);

private:
    struct Entry {
        std::string path;
        std::string content;
    };
    std::vector<Entry> entries_;
};

/// One file written as a set of one (see OutputFiles).
[[nodiscard]] bool writeFileAtomically(const std::string& path, const std::string& content,
                                       std::string& error);

/// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files of
/// every set being committed before the signal takes its default action
/// (signals the caller ignores stay ignored). For the program's entry point;
/// a process that never calls it gets no clean-up on signals.
void removeTemporariesOnSignals();

/// Opens /dev/null on any of the standard descriptors 0, 1, 2 that is closed,
/// read-only, so that no file the tool opens takes their place and writes to
/// a closed standard output still fail. For the program's entry point.
void reserveStandardDescriptors();

/// text with every byte sequence that is not valid UTF-8 replaced by U+FFFD
/// and every control character other than tab, line feed and carriage return
/// replaced by U+FFFD too, so that it can go into JSON and XML as it is (a
/// file name on Linux is any bytes but '/' and NUL).
[[nodiscard]] std::string displayText(std::string_view text);

}  // namespace thulcara::tool
