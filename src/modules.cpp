// The plug-in loader.
#include "modules.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "compat.h"
#include "log.h"
#include "xml.h"

// Paths and the entry point name are cut to this many characters; a module
// name to MODULE_NAME_MAX.
#define MODULE_PATH_MAX 254
#define MODULE_NAME_MAX 255

char moduledir[256] = "/opt/tallowfen/modules/";

typedef bool (*module_entry_t)(void);

int module_load(const char *name, const char *library, const char *definition)
{
    std::unique_ptr<tinyxml2::XMLDocument> base, own;
    std::string entry_name, error;
    module_entry_t entry;
    const char *failure;
    void *handle;
    bool ready;

    handle = dlopen(library, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        failure = dlerror();
        putlog(LOG_MODULE, "error: %s failed to load %s", failure ? failure : "", library);
        return 0;
    }

    entry_name = std::string(name) + "_load";
    if (entry_name.size() > MODULE_PATH_MAX)
        entry_name.resize(MODULE_PATH_MAX);

    dlerror();
    entry = reinterpret_cast<module_entry_t>(dlsym(handle, entry_name.c_str()));
    failure = dlerror();
    if (failure != nullptr) {
        putlog(LOG_MODULE, "error: %s loading %s ", failure, library);
        return 0;
    }

    own = sectionxml_load(definition, &error);
    if (!own) {
        putlog(LOG_ERROR, "module: Error: %s when parsing %s", error.c_str(), definition);
        dlclose(handle);
        return 0;
    }

    // The entry point sees its own definitions; the base document comes
    // back afterwards whatever it answers.
    base = std::move(sectionxml);
    sectionxml = std::move(own);
    ready = entry != nullptr && entry();
    sectionxml = std::move(base);

    // Once the entry point has run the library stays: it may have built its
    // section or registered callbacks before answering false.
    if (ready)
        putlog(LOG_MODULE, "loaded %s", library);
    else
        putlog(LOG_MODULE, "error: failed to load %s", library);
    return ready;
}

// The module name of a directory entry: the file name without ".so" and
// without a leading lower-case "lib"; false when the last "." of the name
// does not begin a final ".so".
static bool modules_name(const char *file, std::string *name)
{
    const char *dot = strrchr(file, '.');

    if (dot == nullptr || strcmp(dot, ".so") != 0)
        return false;

    name->assign(file, dot - file);
    if (name->compare(0, 3, "lib") == 0)
        name->erase(0, 3);
    if (name->size() > MODULE_NAME_MAX)
        name->resize(MODULE_NAME_MAX);
    return true;
}

// Only a regular file (the status of what a link leads to) is loaded.
static bool modules_regular(const std::string &path)
{
    struct stat st;

    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void modules_load(void)
{
    std::string name, library, definition;
    struct dirent *entry;
    DIR *dir;

    dir = s_opendir(moduledir);
    if (dir == nullptr) {
        putlog(LOG_MODULE, "error: cannot read module directory %s", moduledir);
        return;
    }

    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (!modules_name(entry->d_name, &name))
            continue;

        library = std::string(moduledir) + entry->d_name;
        definition = std::string(moduledir) + name + ".xml";
        if (library.size() > MODULE_PATH_MAX)
            library.resize(MODULE_PATH_MAX);
        if (definition.size() > MODULE_PATH_MAX)
            definition.resize(MODULE_PATH_MAX);

        if (modules_regular(library))
            module_load(name.c_str(), library.c_str(), definition.c_str());
    }

    closedir(dir);
}
