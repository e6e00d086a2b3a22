// Engine error reports. The texts are built exactly as the engine's macros build them, since callers
// and tests quote them; the stand-in records every report (kestro_standin/host.hpp).
#pragma once

#include <godot_cpp/core/defs.hpp>
#include <godot_cpp/variant/variant.hpp>

namespace godot
{
// The six overloads combine an error given as a C string or a String with no message, a C string
// or a String. The macros below can therefore pass m_msg in either form.
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error,
                      bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error,
                      bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error,
                      const char *p_message, bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error,
                      const char *p_message, bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const char *p_error,
                      const String &p_message, bool p_editor_notify = false, bool p_is_warning = false);
void _err_print_error(const char *p_function, const char *p_file, int p_line, const String &p_error,
                      const String &p_message, bool p_editor_notify = false, bool p_is_warning = false);
// Takes the index and the size both as numbers and as source text, so a report can show the
// expressions beside their values.
void _err_print_index_error(const char *p_function, const char *p_file, int p_line, int64_t p_index, int64_t p_size,
                            const char *p_index_str, const char *p_size_str, const char *p_message = "",
                            bool p_editor_notify = false, bool p_fatal = false);
} // namespace godot

// For functions returning void. ERR_FAIL_COND(p_size < 0) reports: Condition "p_size < 0" is true.
// The closing else makes the caller's semicolon necessary and keeps the macro's if complete, so an
// else written after it belongs to the caller's own if. Macros inside the condition appear
// expanded in the text.
#define ERR_FAIL_COND(m_cond)                                                                            \
    if (unlikely(m_cond)) {                                                                              \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true."); \
        return;                                                                                          \
    } else                                                                                               \
        ((void)0)
// m_msg is evaluated only when the condition holds, so building a String for it costs nothing on
// the normal path.
#define ERR_FAIL_COND_MSG(m_cond, m_msg)                                                                        \
    if (unlikely(m_cond)) {                                                                                     \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true.", m_msg); \
        return;                                                                                                 \
    } else                                                                                                      \
        ((void)0)
// For functions that return a value. The text names the returned expression, not its value:
// ERR_FAIL_COND_V(p_count < 0, FAILED) ends in "Returning: FAILED". m_retval is evaluated only on
// failure.
#define ERR_FAIL_COND_V(m_cond, m_retval)                                                                        \
    if (unlikely(m_cond)) {                                                                                      \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__,                                              \
                                  "Condition \"" _STR(m_cond) "\" is true. Returning: " _STR(m_retval));         \
        return m_retval;                                                                                         \
    } else                                                                                                       \
        ((void)0)
// The return value comes before the message; the condition text and the message reach the report
// as separate arguments.
#define ERR_FAIL_COND_V_MSG(m_cond, m_retval, m_msg)                                                             \
    if (unlikely(m_cond)) {                                                                                      \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__,                                              \
                                  "Condition \"" _STR(m_cond) "\" is true. Returning: " _STR(m_retval), m_msg);  \
        return m_retval;                                                                                         \
    } else                                                                                                       \
        ((void)0)
// Pass a simple pointer expression: it is pasted without parentheses in front of the comparison,
// so an operator that binds more loosely than == would change the test. The expression appears in
// the report as the parameter's name.
#define ERR_FAIL_NULL(m_param)                                                                               \
    if (unlikely(m_param == nullptr)) {                                                                      \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null."); \
        return;                                                                                              \
    } else                                                                                                   \
        ((void)0)
// The message is passed beside the standard text and does not replace it.
#define ERR_FAIL_NULL_MSG(m_param, m_msg)                                                                           \
    if (unlikely(m_param == nullptr)) {                                                                             \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null.", m_msg); \
        return;                                                                                                     \
    } else                                                                                                          \
        ((void)0)
// Unlike ERR_FAIL_COND_V, the report does not mention the returned value; the text is the same as
// that of ERR_FAIL_NULL.
#define ERR_FAIL_NULL_V(m_param, m_retval)                                                                   \
    if (unlikely(m_param == nullptr)) {                                                                      \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null."); \
        return m_retval;                                                                                     \
    } else                                                                                                   \
        ((void)0)
// As with ERR_FAIL_COND_V_MSG, the return value is the second argument and the message the third.
#define ERR_FAIL_NULL_V_MSG(m_param, m_retval, m_msg)                                                               \
    if (unlikely(m_param == nullptr)) {                                                                             \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Parameter \"" _STR(m_param) "\" is null.", m_msg); \
        return m_retval;                                                                                            \
    } else                                                                                                          \
        ((void)0)
// Accepts 0 up to m_size - 1: with a size of 3, the indices 0, 1 and 2 pass while -1 and 3 fail.
// The test for negative values comes first, so a signed -1 is caught even if the size is unsigned
// and the second comparison would convert it. Both arguments can be evaluated more than once, so
// they must have no side effects.
#define ERR_FAIL_INDEX(m_index, m_size)                                                                       \
    if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                                   \
        ::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size)); \
        return;                                                                                               \
    } else                                                                                                    \
        ((void)0)
// Same range test as ERR_FAIL_INDEX; the return value comes last and is not part of the report.
#define ERR_FAIL_INDEX_V(m_index, m_size, m_retval)                                                           \
    if (unlikely((m_index) < 0 || (m_index) >= (m_size))) {                                                   \
        ::godot::_err_print_index_error(FUNCTION_STR, __FILE__, __LINE__, m_index, m_size, _STR(m_index), _STR(m_size)); \
        return m_retval;                                                                                      \
    } else                                                                                                    \
        ((void)0)
// Skips the current pass of the caller's loop, so it is valid only inside one. The if/else form is
// essential here: within a do/while block, continue would apply to that block and the rest of the
// caller's loop body would still run.
#define ERR_CONTINUE(m_cond)                                                                                      \
    if (unlikely(m_cond)) {                                                                                       \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Continuing."); \
        continue;                                                                                                 \
    } else                                                                                                        \
        ((void)0)
// Needs the if/else form for the same reason as ERR_CONTINUE. Inside a switch, break leaves the
// switch and not the loop around it.
#define ERR_BREAK(m_cond)                                                                                       \
    if (unlikely(m_cond)) {                                                                                     \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Condition \"" _STR(m_cond) "\" is true. Breaking."); \
        break;                                                                                                  \
    } else                                                                                                      \
        ((void)0)
// The constant condition gives this macro the same shape as the conditional ones, so it is used
// with a semicolon in the same way. It returns from a function without a result.
#define ERR_FAIL()                                                                     \
    if (true) {                                                                        \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed."); \
        return;                                                                        \
    } else                                                                             \
        ((void)0)
// Unconditional like ERR_FAIL; the fixed text stays the error and m_msg goes along as the message.
#define ERR_FAIL_MSG(m_msg)                                                                   \
    if (true) {                                                                               \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed.", m_msg); \
        return;                                                                               \
    } else                                                                                    \
        ((void)0)
// The unconditional value failures are do/while blocks: an unoptimised, instrumented build sees
// that they return, where it reads an if (true) block as falling through.
#define ERR_FAIL_V(m_retval) \
    do { \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed. Returning: " _STR(m_retval)); \
        return m_retval; \
    } while (0)
// A return leaves the function from inside the do/while just as well, so the block form does no
// harm here as it would for continue or break.
#define ERR_FAIL_V_MSG(m_retval, m_msg) \
    do { \
        ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, "Method/function failed. Returning: " _STR(m_retval), m_msg); \
        return m_retval; \
    } while (0)
// Only reports and lets execution carry on. m_msg takes the place of the error text itself, not of
// the additional message.
#define ERR_PRINT(m_msg) ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg)
// The last two arguments are p_editor_notify and p_is_warning; the first has to be spelled out to
// reach the second. Apart from that flag it is the same call as ERR_PRINT.
#define WARN_PRINT(m_msg) ::godot::_err_print_error(FUNCTION_STR, __FILE__, __LINE__, m_msg, false, true)
