#include "EbpfProgram.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "BpfObjectInfo.h"
#include "LoaderLog.h"

namespace {

constexpr char kLogSource[] = "EbpfProgram";

constexpr std::size_t kErrorTextSize = 128;
constexpr std::size_t kLibbpfLineSize = 512;
constexpr char kCallEntrySection[] = "tp_btf/sys_enter";
constexpr char kCallExitSection[] = "tp_btf/sys_exit";
constexpr char kHelperEnum[] = "bpf_func_id";
// With these the signal program reads the running call's registers itself.
constexpr const char* kCallRegisterHelpers[] = {"BPF_FUNC_task_pt_regs",
                                                "BPF_FUNC_get_current_task_btf"};

struct MapSlot {
    const char* name;
    int CEbpfProgram::*fd;
};

std::string ErrorText(int error)
{
    char text[kErrorTextSize] = {};
    if (libbpf_strerror(error, text, sizeof(text)) != 0) {
        std::snprintf(text, sizeof(text), "error %d", error);
    }
    return text;
}

// libbpf speaks for every attempt, also the refused BPF LSM load that is expected on some
// kernels, so its lines are kept for a close look only; the loader's own lines say what came of
// it. Its debugging output, a line for every relocation, is left out.
__attribute__((format(printf, 2, 0))) int PrintLibbpf(enum libbpf_print_level level,
                                                      const char* format, va_list arguments)
{
    if (level == LIBBPF_DEBUG) {
        return 0;
    }
    char line[kLibbpfLineSize];
    const int length = std::vsnprintf(line, sizeof(line), format, arguments);
    if (length > 0) {
        line[std::strcspn(line, "\n")] = '\0';
        SG_LOG(SG_LOG_VERBOSE, "%s", line);
    }
    return length;
}

void RouteLibbpfOutput()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { libbpf_set_print(PrintLibbpf); });
}

bool IsLsm(const bpf_program* program)
{
    return bpf_program__type(program) == BPF_PROG_TYPE_LSM;
}

bool IsTaskScan(const bpf_program* program)
{
    return bpf_program__expected_attach_type(program) == BPF_TRACE_ITER;
}

// The programs that note every signal system call on its way in and out.
bool IsCallNote(const bpf_program* program)
{
    const char* section = bpf_program__section_name(program);
    return std::strcmp(section, kCallEntrySection) == 0 ||
           std::strcmp(section, kCallExitSection) == 0;
}

// Looks the helpers up in the kernel's own BPF types, where the program's relocations find
// them.
bool KernelGivesCallRegisters()
{
    const auto helpers = std::begin(kCallRegisterHelpers);
    const auto helpersEnd = std::end(kCallRegisterHelpers);
    btf* kernel = btf__load_vmlinux_btf();
    if (kernel == nullptr) {
        return false;
    }
    std::size_t found = 0;
    const int id = btf__find_by_name_kind(kernel, kHelperEnum, BTF_KIND_ENUM);
    if (id > 0) {
        const btf_type* type = btf__type_by_id(kernel, static_cast<__u32>(id));
        const struct btf_enum* values = btf_enum(type);
        for (int index = 0; index < btf_vlen(type); ++index) {
            const char* name = btf__name_by_offset(kernel, values[index].name_off);
            found += static_cast<std::size_t>(
                std::count_if(helpers, helpersEnd, [name](const char* helper) {
                    return name != nullptr && std::strcmp(name, helper) == 0;
                }));
        }
    }
    btf__free(kernel);
    return found == std::size(kCallRegisterHelpers);
}

}  // namespace

CEbpfProgram::CEbpfProgram(bpf_object* object, const CRecordPin& recordPin)
    : m_pObject(object),
      m_recordPin(recordPin),
      m_pScanLink(nullptr),
      m_bRefusing(false),
      m_bNotesCalls(false),
      m_nConfigFd(-1),
      m_nMembersFd(-1),
      m_nTrustedFd(-1),
      m_nAgentFd(-1),
      m_nCallsFd(-1),
      m_nCallCountFd(-1),
      m_nSafeProcsFd(-1),
      m_nSafePathsFd(-1),
      m_nEventsFd(-1),
      m_nCountersFd(-1),
      m_config{}
{
}

// Links first: the programs stop running before their maps go.
CEbpfProgram::~CEbpfProgram()
{
    for (bpf_link* link : m_links) {
        bpf_link__destroy(link);
    }
    bpf_object__close(m_pObject);
}

std::shared_ptr<CEbpfProgram> CEbpfProgram::Start(const std::string& objectPath, int& error)
{
    RouteLibbpfOutput();
    const CRecordPin recordPin(objectPath);
    std::shared_ptr<CEbpfProgram> program = TryStart(objectPath, recordPin, true, error);
    if (program) {
        SG_LOG(SG_LOG_INFO, "ebpf program started: %s, signals reported and refused",
               objectPath.c_str());
        return program;
    }
    const int refusal = error;
    program = TryStart(objectPath, recordPin, false, error);
    if (!program) {
        SG_LOG(SG_LOG_ERROR, "ebpf program not started: %s: %s", objectPath.c_str(),
               ErrorText(error).c_str());
        return nullptr;
    }
    SG_LOG(SG_LOG_INFO,
           "ebpf program started: %s, detection only: the kernel refused BPF LSM (%s), so "
           "signals are reported, not refused",
           objectPath.c_str(), ErrorText(refusal).c_str());
    return program;
}

std::unique_ptr<CEbpfProgram> CEbpfProgram::TryStart(const std::string& objectPath,
                                                     const CRecordPin& recordPin, bool refuse,
                                                     int& error)
{
    bpf_object* object = bpf_object__open_file(objectPath.c_str(), nullptr);
    if (object == nullptr) {
        error = -errno;
        return nullptr;
    }
    std::unique_ptr<CEbpfProgram> program(new CEbpfProgram(object, recordPin));
    program->ChooseLsm(refuse);
    program->ChooseCallNotes();
    error = program->Load();
    if (error == 0) {
        error = program->FindMaps();
    }
    if (error == 0) {
        error = program->FreezeKernelMaps();
    }
    // The hooks first, then the scan: a process started in between is seen by both.
    if (error == 0) {
        error = program->Attach(refuse);
    }
    if (error == 0) {
        error = program->ScanTasks();
    }
    if (error != 0) {
        return nullptr;
    }
    program->ReadProgramIds();
    return program;
}

void CEbpfProgram::ChooseLsm(bool refuse)
{
    bpf_program* entry = nullptr;
    bpf_object__for_each_program(entry, m_pObject)
    {
        if (IsLsm(entry)) {
            bpf_program__set_autoload(entry, refuse);
        }
    }
}

// Where the signal program can read the registers of the running call, nothing needs to run on
// the way into and out of every system call of the machine.
void CEbpfProgram::ChooseCallNotes()
{
    m_bNotesCalls = !KernelGivesCallRegisters();
    bpf_program* entry = nullptr;
    bpf_object__for_each_program(entry, m_pObject)
    {
        if (IsCallNote(entry)) {
            bpf_program__set_autoload(entry, m_bNotesCalls);
        }
    }
}

// The ring buffer of an earlier run is taken over before the load creates a new one.
int CEbpfProgram::Load()
{
    bpf_map* events = bpf_object__find_map_by_name(m_pObject, QUORVANE_MAP_EVENTS);
    if (events == nullptr) {
        return -EINVAL;
    }
    int error = m_recordPin.Reuse(events);
    if (error == 0) {
        error = bpf_object__load(m_pObject);
    }
    if (error == 0) {
        m_recordPin.Pin(events);
    }
    return error;
}

int CEbpfProgram::Attach(bool refuse)
{
    bpf_program* entry = nullptr;
    bpf_object__for_each_program(entry, m_pObject)
    {
        if (!bpf_program__autoload(entry)) {
            continue;
        }
        bpf_link* link = bpf_program__attach(entry);
        if (link == nullptr) {
            return -errno;
        }
        m_links.push_back(link);
        m_bRefusing = m_bRefusing || (refuse && IsLsm(entry));
        if (IsTaskScan(entry)) {
            m_pScanLink = link;
        }
    }
    return m_pScanLink != nullptr ? 0 : -EINVAL;
}

int CEbpfProgram::FindMaps()
{
    static constexpr MapSlot kMaps[] = {
        {QUORVANE_MAP_CONFIG, &CEbpfProgram::m_nConfigFd},
        {QUORVANE_MAP_MEMBERS, &CEbpfProgram::m_nMembersFd},
        {QUORVANE_MAP_TRUSTED, &CEbpfProgram::m_nTrustedFd},
        {QUORVANE_MAP_AGENT, &CEbpfProgram::m_nAgentFd},
        {QUORVANE_MAP_CALLS, &CEbpfProgram::m_nCallsFd},
        {QUORVANE_MAP_CALL_COUNT, &CEbpfProgram::m_nCallCountFd},
        {QUORVANE_MAP_SAFE_PROCS, &CEbpfProgram::m_nSafeProcsFd},
        {QUORVANE_MAP_SAFE_PATHS, &CEbpfProgram::m_nSafePathsFd},
        {QUORVANE_MAP_EVENTS, &CEbpfProgram::m_nEventsFd},
        {QUORVANE_MAP_COUNTERS, &CEbpfProgram::m_nCountersFd},
    };
    for (const MapSlot& slot : kMaps) {
        const int fd = bpf_object__find_map_fd_by_name(m_pObject, slot.name);
        if (fd < 0) {
            // Not the protection's object.
            return -EINVAL;
        }
        this->*slot.fd = fd;
    }
    return 0;
}

// Who is trusted and who is protected only the programs decide: no process, root included,
// can write these maps through the system call from now on.
int CEbpfProgram::FreezeKernelMaps()
{
    for (const int fd : {m_nMembersFd, m_nTrustedFd, m_nAgentFd, m_nCallsFd, m_nCallCountFd}) {
        if (bpf_map_freeze(fd) != 0) {
            return -errno;
        }
    }
    return 0;
}

void CEbpfProgram::ReadProgramIds()
{
    bpf_program* entry = nullptr;
    bpf_object__for_each_program(entry, m_pObject)
    {
        bpf_prog_info info;
        const int fd = bpf_program__fd(entry);
        if (fd >= 0 && ReadObjectInfo(fd, info) == 0) {
            m_programIds.push_back(info.id);
        }
    }
}

uint64_t CEbpfProgram::Counter(quorvane_counter counter) const
{
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        return 0;
    }
    std::vector<__u64> values(static_cast<std::size_t>(cpus));
    const __u32 key = counter;
    if (bpf_map_lookup_elem(m_nCountersFd, &key, values.data()) != 0) {
        return 0;
    }
    uint64_t sum = 0;
    for (const __u64 value : values) {
        sum += value;
    }
    return sum;
}
