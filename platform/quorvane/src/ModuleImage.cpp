/*
 * Builds and recognises minimal kernel module images: an ELF header for a relocatable x86-64
 * object, followed by an arbitrary payload. Both functions use the same constants, so an image
 * made here passes the check, its zeroed section offset and count describing an empty table.
 */
#include "ModuleImage.h"

#include <elf.h>

#include <cstring>

namespace quorvane {

namespace {

// Only what the kernel's header check looks at; a module is a relocatable object of the
// running machine's class and byte order.
constexpr unsigned char kModuleClass = ELFCLASS64;
constexpr unsigned char kModuleByteOrder = ELFDATA2LSB;
constexpr Elf64_Half kModuleType = ET_REL;
constexpr Elf64_Half kModuleMachine = EM_X86_64;

}  // namespace

std::string MakeModuleImage(const std::string& payload)
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = kModuleClass;
    header.e_ident[EI_DATA] = kModuleByteOrder;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = kModuleType;
    header.e_machine = kModuleMachine;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    std::string image(reinterpret_cast<const char*>(&header), sizeof header);
    return image + payload;
}

bool IsModuleImage(const void* image, std::size_t size)
{
    if (image == nullptr || size < sizeof(Elf64_Ehdr)) {
        return false;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, image, sizeof header);
    // The offset is compared first, so the subtraction cannot wrap when it counts. With 1000
    // bytes, an offset of 900 and two 64-byte headers, 128 exceeds the 100 bytes left and the
    // image is refused.
    const bool sectionsFit =
        header.e_shoff < size &&
        std::size_t{header.e_shnum} * sizeof(Elf64_Shdr) <= size - header.e_shoff;
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == kModuleClass &&
           header.e_ident[EI_DATA] == kModuleByteOrder && header.e_type == kModuleType &&
           header.e_machine == kModuleMachine && header.e_shentsize == sizeof(Elf64_Shdr) &&
           sectionsFit;
}

}  // namespace quorvane
