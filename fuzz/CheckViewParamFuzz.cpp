// The parameter block of a check task: the input is the decoded block, which arrives Base64
// encoded as `view_param` of an otherwise well-formed "--quorvane-config" T_MSG_CHECK.

#include <cstddef>
#include <cstdint>
#include <string>

#include "AlgorithmUtil.h"
#include "common/AgentScene.h"
#include "common/FuzzInput.h"
#include "handlers/SelfGuardCheckMsgHandler.h"

namespace {

// Base64 needs no escaping inside a JSON string.
std::string CheckMessage(const std::string& viewParam)
{
    return R"({"check":"rtap","cmd_idx":"7","view_type":"--quorvane-config",)"
           R"("view_object":"task-7","traceId":"trace-7","view_param":")" +
           viewParam + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene;
    scene.Worker();
    CSelfGuardCheckMsgHandler handler;
    handler.handler(CheckMessage(zyn::CAlgorithmUtil::toBase64(sgfuzz::InputText(data, size))));
    return 0;
}
