// Built only with -DQBX_CRATE_INCLUDE_DIR: holds the program's declarations of the crate
// libraries against the crate system's own headers, so that a record of another size or
// layout, or a function of other parameters or result, fails the build with a message that
// names it instead of corrupting memory at run time. The crate system's functions are
// renamed while its headers are read, so that both sets of declarations can stand side by
// side; nothing here is ever called.
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"

// The crate system's headers may guard themselves with the program's names.
#undef QBXAPI_H
#undef QBXAVRAPI_H
#define QBX_Init crate_system_QBX_Init
#define QBX_OpenSvcControl crate_system_QBX_OpenSvcControl
#define QBX_GetCrates crate_system_QBX_GetCrates
#define QBX_OpenCrate crate_system_QBX_OpenCrate
#define QBX_GetCrateModules crate_system_QBX_GetCrateModules
#define QBX_Close crate_system_QBX_Close
#define QBX_GetErrorString crate_system_QBX_GetErrorString
#define QBXAVR_Init crate_system_QBXAVR_Init
#define QBXAVR_Open crate_system_QBXAVR_Open
#define QBXAVR_ReadProgrammMemory crate_system_QBXAVR_ReadProgrammMemory
#define QBXAVR_ChipErase crate_system_QBXAVR_ChipErase
#define QBXAVR_WriteProgrammMemoryCb crate_system_QBXAVR_WriteProgrammMemoryCb
#define QBXAVR_Close crate_system_QBXAVR_Close
#define QBXAVR_GetErrorString crate_system_QBXAVR_GetErrorString
namespace crate_system {
#include QBX_CRATE_QBXAPI_HEADER
#include QBX_CRATE_QBXAVRAPI_HEADER
}  // namespace crate_system
#undef QBX_Init
#undef QBX_OpenSvcControl
#undef QBX_GetCrates
#undef QBX_OpenCrate
#undef QBX_GetCrateModules
#undef QBX_Close
#undef QBX_GetErrorString
#undef QBXAVR_Init
#undef QBXAVR_Open
#undef QBXAVR_ReadProgrammMemory
#undef QBXAVR_ChipErase
#undef QBXAVR_WriteProgrammMemoryCb
#undef QBXAVR_Close
#undef QBXAVR_GetErrorString

namespace {

// A type of the crate system's headers as the program's: its records become the program's,
// through pointers, arrays and const, so that two function types compare as written.
template <class T>
struct ProgramType {
    using type = T;
};
template <>
struct ProgramType<crate_system::CrateHandle> {
    using type = CrateHandle;
};
template <>
struct ProgramType<crate_system::AvrHandle> {
    using type = AvrHandle;
};
template <class T>
struct ProgramType<const T> {
    using type = const typename ProgramType<T>::type;
};
template <class T>
struct ProgramType<T *> {
    using type = typename ProgramType<T>::type *;
};
template <class T, size_t N>
struct ProgramType<T[N]> {
    using type = typename ProgramType<T>::type[N];
};
template <class R, class... A>
struct ProgramType<R(A...)> {
    using type = typename ProgramType<R>::type(typename ProgramType<A>::type...);
};

template <class System, class Program>
constexpr bool same_type = std::is_same_v<typename ProgramType<System>::type, Program>;

#define SAME_RECORD_SIZE(record)                                  \
    static_assert(sizeof(crate_system::record) == sizeof(record), \
                  "the crate system's " #record " is of another size than the program's")
#define SAME_FIELD(record, field)                                                                \
    static_assert(offsetof(crate_system::record, field) == offsetof(record, field) &&            \
                      same_type<decltype(crate_system::record::field), decltype(record::field)>, \
                  "the crate system's " #record "." #field " differs from the program's")
#define SAME_FUNCTION(function)                                                                   \
    static_assert(same_type<decltype(crate_system::crate_system_##function), decltype(function)>, \
                  "the crate system's " #function                                                 \
                  " has other parameters or another result "                                      \
                  "than the program's")

SAME_RECORD_SIZE(CrateHandle);
SAME_FIELD(CrateHandle, server_addr);
SAME_FIELD(CrateHandle, server_port);
SAME_FIELD(CrateHandle, crate_serial);
SAME_FIELD(CrateHandle, channel);
SAME_RECORD_SIZE(AvrHandle);
SAME_FIELD(AvrHandle, crate);
static_assert(same_type<crate_system::QBXAVR_ProgressCallback, QBXAVR_ProgressCallback>,
              "the crate system's QBXAVR_ProgressCallback differs from the program's");
SAME_FUNCTION(QBX_Init);
SAME_FUNCTION(QBX_OpenSvcControl);
SAME_FUNCTION(QBX_GetCrates);
SAME_FUNCTION(QBX_OpenCrate);
SAME_FUNCTION(QBX_GetCrateModules);
SAME_FUNCTION(QBX_Close);
SAME_FUNCTION(QBX_GetErrorString);
SAME_FUNCTION(QBXAVR_Init);
SAME_FUNCTION(QBXAVR_Open);
SAME_FUNCTION(QBXAVR_ReadProgrammMemory);
SAME_FUNCTION(QBXAVR_ChipErase);
SAME_FUNCTION(QBXAVR_WriteProgrammMemoryCb);
SAME_FUNCTION(QBXAVR_Close);
SAME_FUNCTION(QBXAVR_GetErrorString);

}  // namespace
