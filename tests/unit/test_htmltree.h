// Hand-made HTML trees for the page tests: the test owns each tree and
// frees it with tree_free.
#pragma once

#include <cstdlib>
#include <vector>

#include "htmlstream.h"
#include "mem.h"

// A node of a hand-made tree (the test owns and frees it).
inline htmlstream_node *tree_node(const char *tag, const char *text)
{
    htmlstream_node *node = new htmlstream_node();
    if (tag != nullptr) {
        node->tag = new htmlstream_tag();
        node->tag->name = xstrdup(tag);
    }
    if (text != nullptr)
        node->text = xstrdup(text);
    return node;
}

// Appends an attribute after the tag's others.
inline void tree_attr(htmlstream_node *node, const char *name, const char *value)
{
    htmlstream_attr *attr = new htmlstream_attr();
    attr->name = xstrdup(name);
    attr->value = xstrdup(value);
    htmlstream_attr **at = &node->tag->attr;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = attr;
}

// Appends child after the parent's other children; last caches the
// parent's last child (null when it has none yet).
inline void tree_child(htmlstream_node *parent, htmlstream_node *child, htmlstream_node **last = nullptr)
{
    htmlstream_node *tail = last != nullptr ? *last : nullptr;
    if (tail == nullptr && parent->child != nullptr)
        for (tail = parent->child; tail->next != nullptr; tail = tail->next) {
        }
    if (tail == nullptr) {
        parent->child = child;
        child->parent = parent;
    } else {
        tail->next = child;
        child->prev = tail;
    }
    if (last != nullptr)
        *last = child;
}

inline void tree_free(htmlstream_node *root)
{
    std::vector<htmlstream_node *> nodes = {root};
    while (!nodes.empty()) {
        htmlstream_node *node = nodes.back();
        nodes.pop_back();
        if (node == nullptr)
            continue;
        nodes.push_back(node->child);
        nodes.push_back(node->next);
        if (node->tag != nullptr) {
            htmlstream_attr *attr = node->tag->attr;
            while (attr != nullptr) {
                htmlstream_attr *next = attr->next;
                free(attr->name);
                free(attr->value);
                delete attr;
                attr = next;
            }
            free(node->tag->name);
            delete node->tag;
        }
        free(node->text);
        delete node;
    }
}
