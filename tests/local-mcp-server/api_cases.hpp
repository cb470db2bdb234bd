/*
 * Two constant tables pair a request with the text the page should receive for it, and a helper
 * cuts a received record down to the part the second table holds. Rows of the first table carry a
 * whole record and a path without its prefix, so the test that loops over them adds each prefix
 * itself. Rows of the second carry a full target and only the tail of the record. Both are
 * compared as exact text, so key order and spacing matter as much as the values.
 */
#pragma once
// Route and query cases shared by the API tests with a scripted page and with the
// real registry and page double: the request and the exact record the page receives.
#include <string>

namespace mcpbridge::test {

// The record's type and message come from the route, not from the caller: the first row sends "x"
// and "y" and still expects "agentCreateNode" and "CreatePage". A request that names no document
// expects "doc-1", the default docId of ScriptedPage.
struct RouteCase {
  const char* method;
  const char* path;  // after the prefix
  // Empty for the GET rows. A POST row with nothing to say still sends "{}", because createPage
  // refuses an empty body.
  const char* body;
  const char* record;
};

// Every forwarding route once (run under both prefixes).
inline const RouteCase kRouteCases[] = {
    {"POST", "/createPage", R"({"code":"<p/>","type":"x","message":"y"})",
     R"({"code":"<p/>","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})"},
    {"POST", "/createPageByCapture", "{}",
     R"({"code":"","type":"agentCreateNode","message":"CreatePageByCapture","documentId":"doc-1"})"},
    {"POST", "/createComponent", "{}",
     R"({"code":"","type":"agentCreateComponent","message":"CreateComponent","documentId":"doc-1"})"},
    {"POST", "/removeNode", R"({"targetNodeIds":["a","b"]})",
     R"({"code":"","type":"agentRemoveNode","message":"RemoveNode","targetNodeIds":["a","b"],"documentId":"doc-1"})"},
    {"POST", "/removeVariable", R"({"variables":[{"id":"v1"}],"documentPageId":"p1"})",
     R"({"code":"","type":"removeVariable","message":"RemoveVariable","documentId":"doc-1","documentPageId":"p1","variables":[{"id":"v1"}]})"},
    {"POST", "/replaceNode", R"({"targetNodeId":"n1"})",
     R"({"code":"","type":"agentReplaceNode","message":"ReplaceNode","targetNodeId":"n1","documentId":"doc-1"})"},
    {"POST", "/updateNode", "{}",
     R"({"code":"","type":"agentUpdateNode","message":"UpdateNode","documentId":"doc-1"})"},
    {"POST", "/syncToDesign", "{}",
     R"({"code":"","type":"agentUpdateNode","message":"SyncToDesign","documentId":"doc-1"})"},
    {"GET", "/getSelectionCode?outputFormat=json", "",
     R"({"code":"","type":"getSelectionNode","message":"GetSelectionNode","documentId":"doc-1","outputFormat":"json"})"},
    {"GET", "/getSelectionNode?outputFormat=html", "",
     R"({"code":"","type":"getSelectionNode","message":"GetSelectionNode","documentId":"doc-1","outputFormat":"html"})"},
    {"GET", "/getFrontendCode?id=n1", "",
     R"({"code":"","type":"getFrontendCode","message":"GetFrontendCode","targetNodeId":"n1","targetNodeIds":["n1"],"documentId":"doc-1"})"},
    {"GET", "/getScreenshot?format=png&maxEdge=512", "",
     R"({"code":"","type":"getScreenshot","message":"GetScreenshot","documentId":"doc-1","format":"PNG","maxEdge":512})"},
    {"POST", "/getDesignDiff", R"({"documentPageId":"p"})",
     R"({"code":"","type":"getDesignDiff","message":"GetDesignDiff","documentId":"doc-1","documentPageId":"p"})"},
    {"GET", "/getTeamLibraryList", "",
     R"({"code":"","type":"getTeamLibraryList","message":"GetTeamLibraryList","documentId":"doc-1"})"},
    {"GET", "/getVariables?documentPageId=%20p", "",
     R"({"code":"","type":"getVariables","message":"GetVariables","documentId":"doc-1","documentPageId":" p"})"},
    {"POST", "/updateVariables", R"({"operations":{"action":"set"}})",
     R"({"code":"","type":"updateVariables","message":"UpdateVariables","documentId":"doc-1","operations":[{"action":"set"}]})"},
};
struct QueryCase {
  const char* target;
  // Starts right after the comma that follows the message value and runs to the closing brace,
  // which is the cut fieldsAfterMessage makes.
  const char* record;  // the record's fields after "message"
};

// A blank id gives way to ids, whose entries are trimmed and lose blanks and repeats: "a,%20b,,a"
// becomes ["a","b"] with "a" as targetNodeId. A filled id wins and replaces the whole list. A plus
// sign decodes to a space, so maxEdge=+12+ is trimmed to 12, while 0, -3 and abc drop the field.
// documentId is trimmed, but teamLibraryId keeps its leading blank.
inline const QueryCase kQueryCases[] = {
    {"/api/getFrontendCode?id=%20&ids=a,%20b,,a", R"("targetNodeId":"a","targetNodeIds":["a","b"],"documentId":"doc-1"})"},
    {"/api/getFrontendCode?id=x&ids=a,b", R"("targetNodeId":"x","targetNodeIds":["x"],"documentId":"doc-1"})"},
    {"/api/getScreenshot?outputFormat=json", R"("documentId":"doc-1"})"},
    {"/api/getFrontendCode?outputFormat=%20HTML%20", R"("documentId":"doc-1","outputFormat":"html"})"},
    {"/api/getFrontendCode?outputFormat=xml", R"("documentId":"doc-1"})"},
    {"/api/getScreenshot?maxEdge=0", R"("documentId":"doc-1"})"},
    {"/api/getScreenshot?maxEdge=-3", R"("documentId":"doc-1"})"},
    {"/api/getScreenshot?maxEdge=abc", R"("documentId":"doc-1"})"},
    {"/api/getScreenshot?maxEdge=+12+", R"("documentId":"doc-1","maxEdge":12})"},
    {"/api/getScreenshot?format=+jpg", R"("documentId":"doc-1","format":"JPG"})"},
    {"/api/getScreenshot?includePropertyDetails=yes", R"("documentId":"doc-1"})"},
    {"/api/getScreenshot?includePropertyDetails=1", R"("documentId":"doc-1","includePropertyDetails":true})"},
    {"/api/getScreenshot?includePropertyDetails=True", R"("documentId":"doc-1","includePropertyDetails":true})"},
    {"/api/getTeamLibraryList?teamLibraryId=%20t1", R"("documentId":"doc-1","teamLibraryId":" t1"})"},
    {"/api/getTeamLibraryList?documentId=%20doc-1%09", R"("documentId":"doc-1"})"},
    // A broken escape drops only its own pair.
    {"/api/getScreenshot?format=%zz&maxEdge=9", R"("documentId":"doc-1","maxEdge":9})"},
    {"/api/getScreenshot?id=a%22b", R"("targetNodeId":"a\"b","targetNodeIds":["a\"b"],"documentId":"doc-1"})"},
};
// The record's fields after its "message" key, with the closing brace.
inline std::string fieldsAfterMessage(const std::string& rec) {
  // Quotes inside a JSON string are escaped, so a code value that mentions "message" cannot match
  // here before the real key.
  auto at = rec.find(R"("message":")");
  // The marker equals no table row, so the comparison fails and prints the record.
  if (at == std::string::npos) return "<no message in " + rec + ">";
  // The cut is at the first comma after the key, so the message value itself must hold none. With
  // no comma at all, npos + 1 wraps to 0 and the whole record is returned.
  return rec.substr(rec.find(',', at) + 1);
}

}  // namespace mcpbridge::test
