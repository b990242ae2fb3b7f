// The diagram tools: the model's rules one by one and in order, the topology read through a
// scripted cloud, and the design proposals' refusals and normalised answers as tables.
#include "vqn-agent/diagram_tools.hpp"

#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "vqn-openstack/topology.hpp"

namespace vqn::agent {
namespace {

using namespace vqn::agent::testing;
using openstack::ArchitectureIr;

// ---- validate_architecture_ir -------------------------------------------------------------------

// Two components in a region, linked: passes every rule.
ArchitectureIr sound_ir() {
    // The starting point of each case below. The edits reach into components[0], components[1],
    // boundaries[0] and connections[0] by position, so changing the order or number of elements
    // here changes what the cases test.
    ArchitectureIr ir;
    ir.meta.title = "t";
    // The capitals are deliberate: the sound model must pass, so the .html ending has to be
    // accepted in any case.
    ir.meta.output = "out/Diagram.HTML";
    ir.meta.visual_preset = "blueprint";
    ir.components = {{.id = "web", .label = "Web"}, {.id = "db_1", .label = "DB"}};
    ir.boundaries = {{.id = "b", .kind = "region", .label = "vùng", .wraps = {"web", "db_1"}}};
    ir.connections = {{.from = "web", .to = "db_1"}};
    return ir;
}

TEST(ValidateArchitectureIr, EachRuleAndTheOrderInWhichTheyAreChecked) {
    using Edit = void (*)(ArchitectureIr&);
    // The edit is a plain function pointer, so the lambdas in the table cannot capture anything.
    // Each one works just on the model it is handed.
    struct Case {
        const char* why;
        Edit edit;
        const char* error;  // nullptr: passes
    };
    // First come the models that pass, then one broken rule per case in the order of the checks,
    // then pairs of broken rules. A new rule needs a case of its own and, where its place matters,
    // a pair with its neighbour.
    const Case cases[] = {
        {"the sound model", [](ArchitectureIr&) {}, nullptr},
        {"no preset is fine", [](ArchitectureIr& ir) { ir.meta.visual_preset.reset(); }, nullptr},
        {"version 2", [](ArchitectureIr& ir) { ir.schema_version = 2; },
         "schema_version phải là 1 và diagram_type là 'architecture'"},
        {"another diagram type", [](ArchitectureIr& ir) { ir.diagram_type = "sequence"; },
         "schema_version phải là 1 và diagram_type là 'architecture'"},
        {"empty title", [](ArchitectureIr& ir) { ir.meta.title.clear(); }, "meta.title rỗng"},
        {"not html", [](ArchitectureIr& ir) { ir.meta.output = "a.htm"; },
         "meta.output 'a.htm' phải là đường dẫn HTML tương đối, không chứa '..'"},
        {"absolute", [](ArchitectureIr& ir) { ir.meta.output = "/tmp/a.html"; },
         "meta.output '/tmp/a.html' phải là đường dẫn HTML tương đối, không chứa '..'"},
        {"climbs out", [](ArchitectureIr& ir) { ir.meta.output = "a/../../b.html"; },
         "meta.output 'a/../../b.html' phải là đường dẫn HTML tương đối, không chứa '..'"},
        {"backslash", [](ArchitectureIr& ir) { ir.meta.output = "a\\b.html"; },
         "meta.output 'a\\b.html' phải là đường dẫn HTML tương đối, không chứa '..'"},
        {"unknown preset", [](ArchitectureIr& ir) { ir.meta.visual_preset = "Classic"; },
         "meta.visual_preset 'Classic' không hợp lệ"},
        {"no component",
         [](ArchitectureIr& ir) {
             // The boundary and the connection are cleared as well. Left in, they would name
             // components that no longer exist, and the case would break more than the one rule it
             // is about.
             ir.components.clear();
             ir.boundaries.clear();
             ir.connections.clear();
         },
         "cần ít nhất một component"},
        {"id starts with a digit", [](ArchitectureIr& ir) { ir.components[1].id = "1db"; },
         "id '1db' không hợp lệ (^[a-zA-Z][a-zA-Z0-9_-]*$)"},
        {"empty id", [](ArchitectureIr& ir) { ir.components[1].id = ""; },
         "id '' không hợp lệ (^[a-zA-Z][a-zA-Z0-9_-]*$)"},
        {"repeated id", [](ArchitectureIr& ir) { ir.components[1].id = "web"; }, "id 'web' bị trùng"},
        {"boundary kind", [](ArchitectureIr& ir) { ir.boundaries[0].kind = "zone"; },
         "boundary 'vùng' có kind 'zone' không hợp lệ (region | security-group)"},
        {"boundary wraps a stranger", [](ArchitectureIr& ir) { ir.boundaries[0].wraps.push_back("cache"); },
         "boundary 'vùng' tham chiếu component không tồn tại"},
        {"unknown from", [](ArchitectureIr& ir) { ir.connections[0].from = "lb"; },
         "connection tham chiếu 'lb' không tồn tại"},
        {"unknown to", [](ArchitectureIr& ir) { ir.connections[0].to = "cache"; },
         "connection tham chiếu 'cache' không tồn tại"},
        // Two rules broken: the earlier one is reported.
        {"version before title",
         [](ArchitectureIr& ir) {
             ir.schema_version = 0;
             ir.meta.title.clear();
         },
         "schema_version phải là 1 và diagram_type là 'architecture'"},
        {"title before output",
         [](ArchitectureIr& ir) {
             ir.meta.title.clear();
             ir.meta.output = "x";
         },
         "meta.title rỗng"},
        {"output before preset",
         [](ArchitectureIr& ir) {
             ir.meta.output = "x";
             ir.meta.visual_preset = "neon";
         },
         "meta.output 'x' phải là đường dẫn HTML tương đối, không chứa '..'"},
        {"preset before components",
         [](ArchitectureIr& ir) {
             ir.meta.visual_preset = "neon";
             ir.components.clear();
         },
         "meta.visual_preset 'neon' không hợp lệ"},
        {"ids in order: a repeat before a later bad id",
         [](ArchitectureIr& ir) {
             // Both faults are among the ids, and the repeat comes first. It is reported because
             // the ids are walked once, with form and repetition checked for each in turn. A pass
             // over all forms followed by a pass over repeats would report '9'.
             ir.components.push_back({.id = "web"});
             ir.components.push_back({.id = "9"});
         },
         "id 'web' bị trùng"},
        {"components before boundaries",
         [](ArchitectureIr& ir) {
             // Renaming the component also leaves the boundary and the connection pointing at a
             // "web" that is gone. Three rules are broken besides the boundary's kind, and the id
             // must still be the one reported.
             ir.components[0].id = "-web";
             ir.boundaries[0].kind = "zone";
         },
         "id '-web' không hợp lệ (^[a-zA-Z][a-zA-Z0-9_-]*$)"},
        {"boundaries before connections",
         [](ArchitectureIr& ir) {
             // The same missing id is used in both places, so the wording of the message alone
             // tells which of the two lists was checked first.
             ir.boundaries[0].wraps = {"ghost"};
             ir.connections[0].from = "ghost";
         },
         "boundary 'vùng' tham chiếu component không tồn tại"},
        {"a connection's from before its to",
         [](ArchitectureIr& ir) {
             ir.connections[0].from = "a";
             ir.connections[0].to = "b";
         },
         "connection tham chiếu 'a' không tồn tại"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new model for each case, so that one edit cannot leak into the next.
        ArchitectureIr ir = sound_ir();
        c.edit(ir);
        auto got = validate_architecture_ir(ir);
        if (!c.error) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(got) << got.error().message;
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
        EXPECT_EQ(got.error().code, nalvo::core::Code::InvalidInput);
    }
}

// ---- topology_diagram ---------------------------------------------------------------------------

// One network of the project and nothing else, unless `networks` or `routers` says otherwise.
void one_network(Cloud& cloud,
                 const char* networks = R"({"networks":[{"id":"n1","name":"app","project_id":"p-1"}]})",
                 unsigned routers_status = 200) {
    // Answers the five listings that a topology read sends. All five are needed even for a project
    // with a single network, because a listing without a script would fail and take the whole call
    // with it.
    cloud.on("GET", "/compute/servers/detail", 200, R"({"servers":[]})");
    cloud.on("GET", "/network/v2.0/networks", 200, networks);
    cloud.on("GET", "/network/v2.0/subnets", 200, R"({"subnets":[]})");
    // The body follows the status, so a caller that asks for 500 gets an error body and not an
    // empty list. Routers are the fourth listing in this script, which leaves successful ones on
    // both sides of the failure.
    cloud.on("GET", "/network/v2.0/routers", routers_status,
             routers_status == 200 ? R"({"routers":[]})" : R"({"error":"down"})");
    cloud.on("GET", "/network/v2.0/ports", 200, R"({"ports":[]})");
}

TEST(TopologyDiagram, TitlesAndTheModelsOwnCheck) {
    {
        SCOPED_TRACE("no title: the default title and page");
        Cloud cloud;
        one_network(cloud);
        auto got = cloud.call(topology_diagram_tool(cloud.client), json::object());
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ((*got)["meta"]["title"], "OpenStack topology");
        EXPECT_EQ((*got)["meta"]["output"], "topology.html");
        ASSERT_EQ((*got)["components"].size(), 1u);
        // The component's id is the network's id behind "net-". The prefix also makes it begin
        // with a letter, as the id rule above demands, even when the cloud's own id begins with a
        // digit.
        EXPECT_EQ((*got)["components"][0]["id"], "net-n1");
    }
    {
        SCOPED_TRACE("a title that is no text reads as none; a text is taken untrimmed");
        Cloud cloud;
        one_network(cloud);
        auto tool = topology_diagram_tool(cloud.client);
        // Both calls in this block use the same cloud. This works because the last scripted answer
        // of a route is served again, so the second call reads the same network.
        auto odd = cloud.call(tool, json{{"title", 5}});
        ASSERT_TRUE(odd) << odd.error().full();
        EXPECT_EQ((*odd)["meta"]["title"], "OpenStack topology");
        auto spaced = cloud.call(tool, json{{"title", " Hạ tầng "}});
        ASSERT_TRUE(spaced) << spaced.error().full();
        EXPECT_EQ((*spaced)["meta"]["title"], " Hạ tầng ");
    }
    {
        SCOPED_TRACE("an empty title fails the model's check");
        Cloud cloud;
        one_network(cloud);
        // An empty title differs from a missing one. It is text, so the default does not replace
        // it, and the finished model then fails validate_architecture_ir.
        auto got = cloud.call(topology_diagram_tool(cloud.client), json{{"title", ""}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "meta.title rỗng");
    }
    {
        SCOPED_TRACE("an empty project has nothing to draw");
        Cloud cloud;
        // Every listing succeeds but is empty, so the model has no component. The error comes from
        // the model's check and not from the cloud.
        one_network(cloud, R"({"networks":[]})");
        auto got = cloud.call(topology_diagram_tool(cloud.client), json::object());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "cần ít nhất một component");
    }
}

TEST(TopologyDiagram, TheCloudsFailurePassesUnchanged) {
    Cloud reference;
    one_network(reference, R"({"networks":[]})", 500);
    // The error to expect is taken from fetch_topology itself and not written out here, so the
    // test holds whatever that error says. The tool then runs against a second cloud scripted the
    // same way, which keeps the requests counted below apart from these.
    auto expected = run(openstack::fetch_topology(*reference.client));
    ASSERT_FALSE(expected);

    Cloud cloud;
    one_network(cloud, R"({"networks":[]})", 500);
    auto got = cloud.call(topology_diagram_tool(cloud.client), json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected.error());
    // The five reads go out together; the first that fails in their order is the call's failure.
    EXPECT_EQ(cloud.seen().size(), 5u);
}

TEST(DiagramTools, SafeAndDeclaredForTheModel) {
    Cloud cloud;
    const ToolHandle tools[] = {topology_diagram_tool(cloud.client), diagram_design_tool()};
    for (const auto& tool : tools) {
        SCOPED_TRACE(std::string(tool->name()));
        // The risk is asked for with no arguments and with mode "replace". Both must give the same
        // level: replacing clears a proposed drawing and touches nothing in the cloud.
        EXPECT_EQ(tool->risk(json()), Risk::Safe);
        EXPECT_EQ(tool->risk(json{{"mode", "replace"}}), Risk::Safe);
        // Nothing is declared as required, because what is needed depends on the rest of the call.
        // A group, for example, is needed once there are components but not for connections alone.
        // Such rules are left to the call itself.
        EXPECT_FALSE(tool->parameters().contains("required"));
    }
    EXPECT_EQ(tools[0]->parameters(),
              json::parse(R"({"type":"object","properties":{"title":{"type":"string"}}})"));
    // The limits declared here are also enforced by the call, as the cases further down show: 16
    // components, tiers 0 to 6 and 24 characters for a group id. A limit changed in one place must
    // be changed in the other, or the model is told something that the tool refuses.
    const json design = tools[1]->parameters();
    EXPECT_EQ(design["properties"]["components"]["maxItems"], 16);
    EXPECT_EQ(design["properties"]["components"]["items"]["properties"]["tier"],
              json::parse(R"({"type":"integer","minimum":0,"maximum":6})"));
    EXPECT_EQ(design["properties"]["group"]["properties"]["id"],
              json::parse(R"({"type":"string","maxLength":24})"));
    EXPECT_EQ(design["properties"]["mode"], json::parse(R"({"type":"string","enum":["add","replace"]})"));
}

// ---- diagram_design -----------------------------------------------------------------------------

Result<json> design(const json& arguments) {
    // The tool is made anew for each call and takes no cloud, so one case cannot influence the
    // next and no request is involved.
    return run(diagram_design_tool()->call(arguments));
}

// Repeats a whole piece and not a single char, so it also works for letters that take several
// bytes. repeat("ấ", 33) is 33 characters but 99 bytes, which is how the cases tell a limit in
// characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A component that passes every check. The tier is json and not int, so that a case can also pass
// a fraction, a text or a number out of range.
json component(std::string id, json tier = 2) {
    return {{"id", std::move(id)}, {"type", "backend"}, {"label", "App"}, {"tier", std::move(tier)}};
}

// Works on a copy, so the object passed in stays as it was and calls can be nested. A null value
// sets the key to null and does not remove it; the tool treats such a label as missing.
json with(json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
}

// The short id keeps the expected texts readable: component "web" of this group is named "g-web"
// in messages and answers.
const json kGroup = {{"id", "g"}, {"label", "Cụm"}};

// Wraps components in a call with the shared group. The extra keys are written last, so an extra
// "group" or "components" would replace the one set here.
json in_group(json components, json extra = json::object()) {
    json args = {{"group", kGroup}, {"components", std::move(components)}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
}

// Has no label, which is optional for a connection; cases that need one add it through with().
json connection(std::string from, std::string to) {
    return {{"from", std::move(from)}, {"to", std::move(to)}};
}

TEST(DiagramDesign, RefusalsNameTheElementAndTheLimit) {
    const std::string bad_id_tail = "' không hợp lệ (chữ cái đầu, chỉ chữ/số/_/-)";
    // One component more than the limit of 16, each of them sound by itself.
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back(component("c" + std::to_string(i)));
    // The same 17 with tier 9 in the first. Both the count and the tier are now wrong, and the
    // case that uses it shows that the count is checked before any single component.
    json with_first_broken = seventeen;
    with_first_broken[0]["tier"] = 9;
    struct Case {
        const char* why;
        json arguments;
        std::string error;
    };
    // The lengths sit one step beyond each limit. The id "w" with 46 x has 47 characters and
    // becomes 49 with "g-" in front, over the 48 allowed, so the limit applies to the prefixed id.
    // A group id of 25 breaks the group's own limit of 24, while one of 49 already fails the
    // general id rule, which runs first. The connection label has a space on each side and is
    // counted as 17, so labels are trimmed before they are measured.
    const Case cases[] = {
        {"nothing at all", json::object(), "không có thành phần hay kết nối nào để vẽ"},
        {"arguments that are no object", json("draw"), "không có thành phần hay kết nối nào để vẽ"},
        {"an empty list and a group are still nothing", in_group(json::array()),
         "không có thành phần hay kết nối nào để vẽ"},
        {"components need a group", json{{"components", {component("web")}}},
         "thiếu group {id,label}: mỗi lần vẽ thuộc một cụm thiết kế (vd {\"id\":\"attt2\",\"label\":\"ATTT "
         "cấp độ 2\"}); cụm mới cho phạm vi/cấp độ khác, giữ nguyên cụm cũ"},
        {"a group given as text is no group", json{{"group", "g"}, {"components", {component("web")}}},
         "thiếu group {id,label}: mỗi lần vẽ thuộc một cụm thiết kế (vd {\"id\":\"attt2\",\"label\":\"ATTT "
         "cấp độ 2\"}); cụm mới cho phạm vi/cấp độ khác, giữ nguyên cụm cũ"},
        {"17 components", in_group(seventeen),
         "17 thành phần là quá nhiều cho một lần vẽ (tối đa 16): gộp các thành phần cùng vai trò thành một "
         "(vd 'Web x2') hoặc chia nhiều lần theo tầng"},
        {"a group without id", json{{"group", {{"label", "x"}}}}, "group: thiếu id"},
        {"a group id of 25 letters", json{{"group", {{"id", repeat("a", 25)}, {"label", "x"}}}},
         "group.id '" + repeat("a", 25) + "' quá dài (tối đa 24 ký tự)"},
        {"a group id of 49 letters breaks the id rule first",
         json{{"group", {{"id", repeat("a", 49)}, {"label", "x"}}}},
         "group: id '" + repeat("a", 49) + bad_id_tail},
        {"a group id starting with a digit", json{{"group", {{"id", "2g"}, {"label", "x"}}}},
         "group: id '2g" + bad_id_tail},
        {"a blank group label", json{{"group", {{"id", "g"}, {"label", "   "}}}}, "group: thiếu label"},
        {"a group label of 33 characters", json{{"group", {{"id", "g"}, {"label", repeat("ấ", 33)}}}},
         "group.label dài quá 32 ký tự"},
        {"the same component twice", in_group({component("web"), component("db"), component("web")}),
         "thành phần 'web' bị khai báo hai lần"},
        {"a component without id", in_group({json{{"type", "backend"}}}), "components: thiếu id"},
        {"a component id with a dot", in_group({component("web.1")}), "components: id 'web.1" + bad_id_tail},
        {"a component id of 49 bytes with its prefix", in_group({component("w" + repeat("x", 46))}),
         "id 'g-w" + repeat("x", 46) + "' quá dài sau khi thêm tiền tố cụm (tối đa 48 ký tự): rút gọn id"},
        {"a type in capitals", in_group({with(component("web"), "type", "Backend")}),
         "thành phần 'g-web': type không hợp lệ"},
        {"no label", in_group({with(component("web"), "label", nullptr)}), "thành phần 'g-web': thiếu label"},
        {"a blank label", in_group({with(component("web"), "label", " \t ")}),
         "thành phần 'g-web': thiếu label"},
        {"a label of 33 characters", in_group({with(component("web"), "label", repeat("ệ", 33))}),
         "thành phần 'g-web': label dài 33 ký tự (tối đa 32): rút gọn theo vai trò, chi tiết đưa vào "
         "sublabel"},
        {"tier 7", in_group({component("web", 7)}),
         "thành phần 'g-web': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = "
         "quản trị/giám sát)"},
        {"tier -1", in_group({component("web", -1)}),
         "thành phần 'g-web': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = "
         "quản trị/giám sát)"},
        {"tier 2.5", in_group({component("web", 2.5)}),
         "thành phần 'g-web': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = "
         "quản trị/giám sát)"},
        {"tier 2.0 is written with a fraction", in_group({component("web", json::parse("2.0"))}),
         "thành phần 'g-web': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = "
         "quản trị/giám sát)"},
        {"tier as text", in_group({component("web", "2")}),
         "thành phần 'g-web': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = "
         "quản trị/giám sát)"},
        {"a sublabel of 49 characters", in_group({with(component("web"), "sublabel", repeat("đ", 49))}),
         "thành phần 'g-web': sublabel dài 49 ký tự (tối đa 48): chỉ giữ CIDR/vùng/chi tiết then chốt"},
        {"a component linked to itself, named by its prefixed id",
         in_group({component("web")}, {{"connections", {connection("web", "web")}}}),
         "kết nối 'g-web' tự nối với chính nó"},
        {"the same ordered pair twice",
         json{{"connections", {connection("a", "b"), connection("b", "a"), connection("a", "b")}}},
         "kết nối a → b bị khai báo hai lần: mỗi cặp một kết nối"},
        {"a pair repeated once its end is mapped",
         in_group({component("web")},
                  {{"connections", {connection("web", "db"), connection("g-web", "db")}}}),
         "kết nối g-web → db bị khai báo hai lần: mỗi cặp một kết nối"},
        {"a connection label of 17 characters",
         json{{"connections", {with(connection("a", "b"), "label", " " + repeat("ứ", 17) + " ")}}},
         "nhãn kết nối a → b dài 17 ký tự (tối đa 16): chỉ ghi giao thức/cổng (vd 'HTTPS')"},
        {"a connection without from", json{{"connections", {json{{"to", "b"}}}}}, "connections: thiếu id"},
        {"a connection end with a space", json{{"connections", {connection("a", "b c")}}},
         "connections: id 'b c" + bad_id_tail},
        {"a mode in capitals", json{{"mode", "ADD"}}, "mode 'ADD' không hợp lệ (add | replace)"},
        {"removed ids are not trimmed", json{{"remove", {" web"}}}, "remove: id ' web" + bad_id_tail},
        {"a removed id that is no text", json{{"remove", {7}}}, "remove: thiếu id"},
        // The order of the checks: the earlier rule is reported.
        {"the group before the components",
         json{{"group", {{"id", "g"}, {"label", ""}}}, {"components", seventeen}}, "group: thiếu label"},
        {"the count before any component", in_group(with_first_broken),
         "17 thành phần là quá nhiều cho một lần vẽ (tối đa 16): gộp các thành phần cùng vai trò thành một "
         "(vd 'Web x2') hoặc chia nhiều lần theo tầng"},
        {"a component's type before its label",
         in_group({with(with(component("web"), "type", "x"), "label", "")}),
         "thành phần 'g-web': type không hợp lệ"},
        {"components before connections",
         in_group({component("web", 9)}, {{"connections", {connection("a", "a")}}}),
         "thành phần 'g-web': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = "
         "quản trị/giám sát)"},
        {"connections before the mode", json{{"mode", "x"}, {"connections", {connection("a", "a")}}},
         "kết nối 'a' tự nối với chính nó"},
        {"the mode before removed ids", json{{"mode", "x"}, {"remove", {"-"}}},
         "mode 'x' không hợp lệ (add | replace)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto got = design(c.arguments);
        // If a call is accepted by mistake, its answer is printed, which shows what the tool made
        // of the arguments.
        ASSERT_FALSE(got) << got->dump();
        EXPECT_EQ(got.error().message, c.error);
        EXPECT_EQ(got.error().code, nalvo::core::Code::InvalidInput);
    }
}

TEST(DiagramDesign, TheExampleGroupPrefixesItsComponentsOnly) {
    // Covers the clean-up of text and ids in one call. "web" and "db" are declared here, so they
    // get the prefix "attt2-" in the connections too. "net-ext0001" is not, so it stays as it is
    // and can point at something already on the drawing. web to db and db to web are two different
    // ordered pairs, so neither counts as a repeat.
    const json args = {
        {"group", {{"id", "attt2"}, {"label", "  ATTT cấp độ 2  "}}},
        {"components",
         {{{"id", "web"},
           {"type", "frontend"},
           {"label", " Web DMZ "},
           {"sublabel", " 10.0.2.0/24 "},
           {"tier", 1}},
          {{"id", "db"}, {"type", "database"}, {"label", "DB chính"}, {"sublabel", "   "}, {"tier", 0}}}},
        {"connections",
         {{{"from", "web"}, {"to", "net-ext0001"}, {"label", " HTTPS "}},
          {{"from", "web"}, {"to", "db"}, {"label", "  "}},
          {{"from", "db"}, {"to", "web"}, {"label", 5}}}},
    };
    auto got = design(args);
    ASSERT_TRUE(got) << got.error().message;
    // Labels come back trimmed. Blank or non-text optional ones are left out, not answered as null
    // or empty. Tier 0 must survive, although it would read as "not set" in a plain truth test.
    // The mode was not given and becomes "add".
    EXPECT_EQ(*got, json::parse(R"j({
        "components": [
          {"group": "ATTT cấp độ 2", "group_id": "attt2", "id": "attt2-web", "label": "Web DMZ",
           "sublabel": "10.0.2.0/24", "tier": 1, "type": "frontend"},
          {"group": "ATTT cấp độ 2", "group_id": "attt2", "id": "attt2-db", "label": "DB chính",
           "tier": 0, "type": "database"}],
        "connections": [
          {"from": "attt2-web", "label": "HTTPS", "to": "net-ext0001"},
          {"from": "attt2-web", "to": "attt2-db"},
          {"from": "attt2-db", "to": "attt2-web"}],
        "group": {"id": "attt2", "label": "ATTT cấp độ 2"},
        "mode": "add",
        "note": "đã vẽ lên sơ đồ làm việc (chưa triển khai)",
        "remove": []
})j"));
}

TEST(DiagramDesign, AcceptedCallsAndTheirAnswers) {
    json sixty_one_links = json::array();
    json sixty_one_ids = json::array();
    // Sixty different pairs, a0 to b up to a59 to b, and as many valid ids to remove. They have to
    // differ, because a repeated pair would be refused before the limit is reached.
    for (int i = 0; i < 60; ++i) {
        sixty_one_links.push_back(connection("a" + std::to_string(i), "b"));
        sixty_one_ids.push_back("r" + std::to_string(i));
    }
    sixty_one_links.push_back(connection("b", "b"));  // would be refused if it were read
    // A lone dash is not a valid id, so this call would fail if the 61st entry were read. The
    // extra entries are cut off without an error, unlike a 17th component, which is refused.
    sixty_one_ids.push_back("-");
    // Exactly at the limit of 32 characters, though three times as many bytes.
    const std::string label32 = repeat("ố", 32);
    struct Case {
        const char* why;
        json arguments;
        // A plain function pointer again, so the checks cannot capture label32 and build the
        // expected text once more.
        void (*check)(const json& answer);
    };
    const Case cases[] = {
        {"connections alone need no group and keep their ends",
         json{{"connections", {connection("srv-1", "net-2")}}},
         [](const json& a) {
             // Without a group the answer still has the key, set to null, so a reader can rely on
             // its being there.
             EXPECT_EQ(a["group"], nullptr);
             EXPECT_EQ(a["connections"], json::parse(R"([{"from":"srv-1","to":"net-2"}])"));
             EXPECT_EQ(a["components"], json::array());
         }},
        {"replace alone clears", json{{"mode", "replace"}},
         [](const json& a) {
             // With mode "replace" an otherwise empty call is a valid request to clear the
             // drawing. The same call in mode "add" is refused as having nothing to draw. The note
             // also differs, so the reader knows that the old proposal is gone.
             EXPECT_EQ(a,
                       json::parse(R"j({"components": [], "connections": [], "group": null, "mode": "replace",
                 "note": "đã xoá bản thiết kế đề xuất cũ và vẽ lại trên sơ đồ làm việc (chưa triển khai)",
                 "remove": []})j"));
         }},
        {"a mode that is no text means add", json{{"mode", 3}, {"remove", {"g-web"}}},
         [](const json& a) {
             EXPECT_EQ(a["mode"], "add");
             // Removing alone is enough for a call, with no group and nothing to draw. The id is
             // given in its prefixed form, as the earlier answer named it, and comes back
             // unchanged.
             EXPECT_EQ(a["remove"], json::array({"g-web"}));
         }},
        {"the 61st connection and removed id are not read",
         json{{"connections", sixty_one_links}, {"remove", sixty_one_ids}},
         [](const json& a) {
             EXPECT_EQ(a["connections"].size(), 60u);
             EXPECT_EQ(a["remove"].size(), 60u);
             // The entries that are kept are the first sixty in their order, so the last one is
             // r59.
             EXPECT_EQ(a["remove"].back(), "r59");
         }},
        {"tier 0 and a 32-character label with spaces around it",
         in_group({with(component("web", 0), "label", "  " + label32 + "  ")}),
         [](const json& a) {
             EXPECT_EQ(a["components"][0]["tier"], 0);
             EXPECT_EQ(a["components"][0]["label"], repeat("ố", 32));
         }},
        {"16 components, a 48-byte prefixed id, a 24-byte group id",
         json{{"group", {{"id", repeat("g", 24)}, {"label", repeat("ấ", 32)}}},
              {"components",
               [] {
                   json list = json::array();
                   // "w" and 22 x make 23 characters. With the 24 of the group id and the dash
                   // between them the result is 48, exactly the longest id allowed. Tier 6 is the
                   // upper end of its range.
                   list.push_back(component("w" + repeat("x", 22), 6));
                   // Fifteen more, c1 to c15, which brings the list to the limit of 16.
                   for (int i = 1; i < 16; ++i) list.push_back(component("c" + std::to_string(i)));
                   return list;
               }()}},
         [](const json& a) {
             EXPECT_EQ(a["components"].size(), 16u);
             EXPECT_EQ(a["components"][0]["id"].get<std::string>().size(), 48u);
         }},
        {"a blank or non-text sublabel is left out",
         in_group({with(component("a"), "sublabel", " "), with(component("b"), "sublabel", 4)}),
         [](const json& a) {
             // Neither value is an error. A sublabel is optional, so one that is blank or not text
             // is treated as if it had not been given.
             EXPECT_FALSE(a["components"][0].contains("sublabel"));
             EXPECT_FALSE(a["components"][1].contains("sublabel"));
         }},
        {"a group without components is echoed with the call",
         json{{"group", kGroup}, {"mode", "replace"}, {"remove", {"g-web"}}},
         [](const json& a) {
             // The group is still checked and echoed when the call has no components. This lets a
             // reader tell which group a replacement belongs to.
             EXPECT_EQ(a["group"], kGroup);
             EXPECT_EQ(a["mode"], "replace");
             EXPECT_EQ(a["remove"], json::array({"g-web"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto got = design(c.arguments);
        ASSERT_TRUE(got) << got.error().message;
        // Reached only when the call succeeded, since the assertion above leaves the test on a
        // failure; the answer can be read here without another check.
        c.check(*got);
    }
}

}  // namespace
}  // namespace vqn::agent
