// The processing stage, hook and protocol registries.
//
// The request road does not call filters, scanners and authenticators by
// name: sections and plug-ins register callbacks here, and the engine runs
// whatever is registered at fixed points of a request.
//
// The three registries are process-wide objects (processors, hooks,
// protocols), made empty at load time and never freed. They are filled by
// the main thread during start-up (section constructors, then the plug-in
// entry points) and only walked afterwards, by any number of threads at
// once; they have no lock.
#pragma once

#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Stages of Processors, with what a result of exactly 1 means.
enum {
    PROCESSOR_REQCHECK = 0,    // request refused, page sent: stops the walk
    PROCESSOR_REQMOD = 1,      // request handled: stops the walk
    PROCESSOR_RESPCHECK = 2,   // response refused: stops the walk
    PROCESSOR_RESPMOD = 3,     // every callback runs
    PROCESSOR_BUFFCHECK = 4,   // hold the body whole: stops the walk
    PROCESSOR_REQHEADER = 5,   // every callback runs
    PROCESSOR_RESPHEADER = 6,  // every callback runs
    PROCESSOR_AUTH = 7,        // handled: stops the walk
};

// The stages 0 to 7 whose walk ends at a result of exactly 1, as a bit mask
// over the stage numbers (0, 1, 2, 4 and 7).
#define PROCESSOR_STOP_MASK 0x97

// Keys of Hooks. A result of exactly 1 ends the walk for every key.
enum {
    HOOK_CONFIGURE = 0,
    HOOK_PRERESPMOD = 1,
    HOOK_POSTRESPMOD = 2,
};

typedef int (*processor_callback_t)(CONNECTION_T *connection, Filebuf *buffer);
typedef int (*hook_callback_t)(void *first, void *second);
typedef int (*protocol_handler_t)(CONNECTION_T *connection);

// One registered processing callback.
struct Processor {
    int stage;
    processor_callback_t callback;
};

// One registered hook callback.
struct Hook {
    int key;
    hook_callback_t callback;
};

// One registered URL scheme handler.
struct Protocol {
    std::string scheme;
    protocol_handler_t handler;
};

// Processing callbacks keyed by stage, in registration order.
class Processors {
public:
    // 0 when the callback is registered already (under any stage), else
    // appends {stage, callback} and answers 1.
    int Add(processor_callback_t callback, int stage);
    // Runs the callbacks of the stage in order; the result of the last one
    // run, 0 when none ran.
    int Execute(int stage, CONNECTION_T *connection, Filebuf *buffer);
    // Whether any callback is registered under the stage.
    bool Has(int stage) const;
    // Removes the first entry of the callback: 1, or 0 when there is none.
    int Remove(processor_callback_t callback);

    std::vector<Processor> entries;
};

// Hook callbacks keyed by hook number, in registration order.
class Hooks {
public:
    int Add(hook_callback_t callback, int key);
    int Execute(int key, void *first, void *second);
    int Remove(hook_callback_t callback);

    std::vector<Hook> entries;
};

// Handlers of URL schemes, consulted before the built-in schemes.
class Protocols {
public:
    // 0 when the handler is registered already (under any scheme), else
    // appends {scheme, handler} and answers 1.
    int Add(protocol_handler_t handler, const std::string &scheme);
    // The result of the handler of the first entry whose scheme equals the
    // given one exactly; -1 when none does.
    int Execute(const std::string &scheme, CONNECTION_T *connection);
    int Remove(protocol_handler_t handler);

    std::vector<Protocol> entries;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
