/*
 * Guards a handler by throwing: control returns to the caller only when m_bAdmin is set, so call
 * it first.
 */
#include "web/mg_web_admin.h"

#include "core/mg_journal.h"
#include "core/mg_json_builder.h"

void RequireAdministrator(const WebRequest& request, const char* what) {
    if (request.m_bAdmin) return;
    JOURNAL(JL_ALW, JS_INFO, JC_WEBSE, "Non-admin attempted %s: %s", what, request.m_szUserNode);
    throw HttpException(__FILE__, __LINE__, what).WithStatus(401);
}
