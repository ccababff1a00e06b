/*
 * Forwards the C test control calls to the same CSecGuardLoader instance that serves the
 * operations table, so what a test sets here shapes what the table's functions answer. No state is
 * kept at this level; locking and argument checks are left to the loader.
 */
#include "SecGuardControl.h"

#include "SecGuardLoader.h"

int secguard_test_set_start(int outcome, int value)
{
    return CSecGuardLoader::Instance().SetStart(outcome, value);
}

void secguard_test_set_command_result(int result)
{
    CSecGuardLoader::Instance().SetCommandResult(result);
}

void secguard_test_set_stop_ignored(int ignored)
{
    // Any non-zero value counts as true, so 2 has the same effect as 1.
    CSecGuardLoader::Instance().SetStopIgnored(ignored != 0);
}

int secguard_test_deliver_event(const struct ebpf_loader_event* event)
{
    return CSecGuardLoader::Instance().DeliverEvent(event);
}

int secguard_test_queue_events(const struct ebpf_loader_event* events, size_t count)
{
    return CSecGuardLoader::Instance().QueueEvents(events, count);
}

size_t secguard_test_command_count(void)
{
    return CSecGuardLoader::Instance().CommandCount();
}

int secguard_test_get_command(size_t index, struct ebpf_loader_cmd* out)
{
    return CSecGuardLoader::Instance().GetCommand(index, out);
}

size_t secguard_test_object_path(char* buffer, size_t size)
{
    return CSecGuardLoader::Instance().ObjectPath(buffer, size);
}

unsigned int secguard_test_stop_count(void)
{
    return CSecGuardLoader::Instance().StopCount();
}
