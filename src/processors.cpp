// The processing stage, hook and protocol registries.
#include "processors.h"

// The registries of the process: empty at load time, filled during start-up
// by the main thread, walked without a lock afterwards, never freed.
Processors processors;
Hooks hooks;
Protocols protocols;

// Stages outside 0..7 answer 0, so their walk runs every callback. Otherwise the answer is bit
// `stage` of 0x97 (bits 0, 1, 2, 4 and 7). Stage 4 gives 0x97 >> 4 = 0x9, whose low bit is 1, so
// the walk stops. Stage 3 gives 0x12, whose low bit is 0, so it does not.
static int processors_stage_stops(int stage)
{
    if (stage < 0 || stage > 7)
        return 0;
    return (PROCESSOR_STOP_MASK >> stage) & 1;
}

// The duplicate test ignores the stage, so one callback can sit under only one stage. Entries run
// in the order they were added.
int Processors::Add(processor_callback_t callback, int stage)
{
    for (const Processor &entry : entries) {
        if (entry.callback == callback)
            return 0;
    }

    entries.push_back(Processor{stage, callback});
    return 1;
}

int Processors::Execute(int stage, CONNECTION_T *connection, Filebuf *buffer)
{
    int result = 0;
    int stops = processors_stage_stops(stage);

    for (const Processor &entry : entries) {
        if (entry.stage != stage)
            continue;

        // Each call overwrites result, so a walk that does not stop answers with the last
        // callback's result.
        result = entry.callback(connection, buffer);
        // Only exactly 1 stops the walk; 2 or -1 lets the next callback run.
        if (stops && result == 1)
            break;
    }

    return result;
}

bool Processors::Has(int stage) const
{
    for (const Processor &entry : entries)
        if (entry.stage == stage)
            return true;
    return false;
}

int Processors::Remove(processor_callback_t callback)
{
    // erase invalidates `it`, so the loop returns at once. Add keeps callbacks unique, so there is
    // at most one entry to find.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->callback == callback) {
            entries.erase(it);
            return 1;
        }
    }
    return 0;
}

int Hooks::Add(hook_callback_t callback, int key)
{
    for (const Hook &entry : entries) {
        if (entry.callback == callback)
            return 0;
    }

    entries.push_back(Hook{key, callback});
    return 1;
}

int Hooks::Execute(int key, void *first, void *second)
{
    int result = 0;

    for (const Hook &entry : entries) {
        if (entry.key != key)
            continue;

        result = entry.callback(first, second);
        // Unlike Processors, every hook key stops at a result of 1.
        if (result == 1)
            break;
    }

    return result;
}

int Hooks::Remove(hook_callback_t callback)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->callback == callback) {
            entries.erase(it);
            return 1;
        }
    }
    return 0;
}

int Protocols::Add(protocol_handler_t handler, const std::string &scheme)
{
    for (const Protocol &entry : entries) {
        if (entry.handler == handler)
            return 0;
    }

    entries.push_back(Protocol{scheme, handler});
    return 1;
}

int Protocols::Execute(const std::string &scheme, CONNECTION_T *connection)
{
    // Only the first entry whose scheme equals the given one byte for byte runs. Its result is
    // passed back unchanged.
    for (const Protocol &entry : entries) {
        if (entry.scheme == scheme)
            return entry.handler(connection);
    }
    return -1;
}

int Protocols::Remove(protocol_handler_t handler)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->handler == handler) {
            entries.erase(it);
            return 1;
        }
    }
    return 0;
}
