// What each tool tells the model about itself, word for word as the model sees it. Tools of the
// agent, the compliance engine and the daemon take their description from here.
#pragma once

#include <string_view>

namespace vqn::agent::catalogue {

// servers_list
inline constexpr std::string_view kServersList = "Liệt kê máy ảo (Nova) kèm trạng thái và địa chỉ IP.";
// server_create
inline constexpr std::string_view kServerCreate =
    "Tạo máy ảo mới. Cần name, image, flavor, network (ID); tuỳ chọn "
    "security_group (tên). Lab ít đĩa (28 GB): ưu tiên flavor m1.tiny, chỉ dùng "
    "flavor lớn khi được yêu cầu. Nếu đã có máy ảo cùng tên thì trả máy "
    "đó, không tạo trùng.";
// server_delete
inline constexpr std::string_view kServerDelete = "Xoá máy ảo theo id. Không hoàn tác được.";
// resources_list
inline constexpr std::string_view kResourcesList =
    "Liệt kê image, flavor và network (kèm ID) để chọn tham số khi tạo máy ảo.";
// security_groups_list
inline constexpr std::string_view kSecurityGroupsList =
    "Liệt kê security group (Neutron) và các quy tắc của chúng.";
// security_group_rule_create
inline constexpr std::string_view kSecurityGroupRuleCreate =
    "Thêm quy tắc vào security group. Cần security_group_id; tuỳ chọn direction "
    "(ingress|egress, mặc định ingress), protocol (tcp|udp|icmp), port_range_min, "
    "port_range_max, remote_ip_prefix (CIDR nguồn), ethertype (IPv4|IPv6).";
// security_group_rule_delete
inline constexpr std::string_view kSecurityGroupRuleDelete =
    "Xoá một quy tắc security group theo id (vd đóng cổng đang mở ra Internet).";
// network_create
inline constexpr std::string_view kNetworkCreate =
    "Tạo network (Neutron) theo tên; đã có network cùng tên thì trả network đó. "
    "Trả id.";
// subnet_create
inline constexpr std::string_view kSubnetCreate =
    "Tạo subnet IPv4 cho một network. Cần network_id, cidr (vd 10.0.1.0/24); tuỳ "
    "chọn name. Đã có subnet cùng tên thì trả subnet đó.";
// router_create
inline constexpr std::string_view kRouterCreate =
    "Tạo router (Neutron). Tuỳ chọn external_network_id (đặt gateway ra mạng "
    "ngoài) và subnet_ids (gắn các subnet nội bộ vào router). Đã có router cùng "
    "tên thì dùng lại và chỉ gắn thêm subnet còn thiếu.";
// security_group_create
inline constexpr std::string_view kSecurityGroupCreate =
    "Tạo security group theo tên (kèm mô tả tuỳ chọn); đã có thì trả nhóm "
    "đó. Quy tắc thêm sau bằng security_group_rule_create.";
// deploy_plan
inline constexpr std::string_view kDeployPlan =
    "Trình kế hoạch triển khai cho người dùng duyệt MỘT lần trước khi "
    "tạo tài nguyên. steps: danh sách theo thứ tự, mỗi bước có tool "
    "(project_create | network_create | subnet_create | router_create | security_group_create "
    "| security_group_rule_create | server_create | addon_deploy), what (mô tả ngắn: "
    "tạo gì, tên gì) và params (tham số dự kiến; chỗ chưa biết ID thì ghi "
    "mô tả). Gọi đúng một lần, trước thao tác ghi đầu tiên.";
// project_list
inline constexpr std::string_view kProjectList =
    "Liệt kê project có thể dùng (project gốc và project do Nalvo tạo) và project "
    "đang hoạt động. Mọi tài nguyên tạo ra nằm trong project đang hoạt "
    "động.";
// project_inventory
inline constexpr std::string_view kProjectInventory =
    "Hiện trạng project đang hoạt động: network, subnet (CIDR), router, security "
    "group (số quy tắc ingress) và máy ảo (trạng thái, lỗi nếu có). \\\nGọi "
    "TRƯỚC khi lập kế hoạch triển khai để chỉ làm phần còn thiếu, và "
    "sau khi triển khai để đối chiếu.";
// project_create
inline constexpr std::string_view kProjectCreate =
    "Tạo project OpenStack mới cho một cụm thiết kế (cấp quyền cho chính tài "
    "khoản hiện tại) và chuyển sang project đó: các tool tạo tài nguyên sau "
    "đó \\\nchạy TRONG project mới nên tách biệt hẳn với hạ tầng đang "
    "chạy. Cần name (3-48 ký tự chữ/số/-/_); tuỳ chọn description. Đã có "
    "project Nalvo cùng tên thì dùng lại. \\\nCần tài khoản có quyền tạo "
    "project (admin).";
// project_switch
inline constexpr std::string_view kProjectSwitch =
    "Chuyển project đang hoạt động sang project gốc hoặc một project do Nalvo "
    "tạo (xem project_list). Không chuyển được sang project khác.";
// diagram_design
inline constexpr std::string_view kDiagramDesign =
    "Vẽ đề xuất thiết kế lên Sơ đồ, KHÔNG thay đổi hạ tầng thật. "
    "Dùng sau khi đã đọc hạ tầng. mode=add (mặc định): thêm thành "
    "phần/kết nối mới (id phải khác id đang có). mode=replace: XOÁ bản thiết "
    "kế đề xuất rồi vẽ lại theo components/connections: có group thì chỉ xoá "
    "đúng cụm đó, không có group thì xoá mọi cụm (CHỈ dùng khi người dùng "
    "bảo xoá/làm lại chính cụm đó; để components rỗng nếu chỉ cần xoá "
    "sạch). remove: danh sách id thành phần đề xuất cần xoá (kèm các kết "
    "nối của chúng). Chỉ xoá được thành phần đề xuất, không xoá được "
    "hạ tầng thật. Kết nối có thể nối tới thành phần đang có (id lấy "
    "từ topology_diagram).\nCỤM THIẾT KẾ (group {id,label}, bắt buộc khi có "
    "components): mỗi phương án/phạm vi/mục tiêu là MỘT CỤM riêng (vd 'ATTT "
    "cấp độ 3', 'ATTT cấp độ 2', 'Môi trường thử'). Khi người dùng nói "
    "thiết kế (lại) cho một phạm vi, cấp độ hay mục tiêu KHÁC với cụm "
    "đã có (vd đang có cấp độ 3 mà bảo 'thiết kế lại cho cấp độ 2'), "
    "đó là CỤM MỚI: dùng mode=add với group mới, GIỮ NGUYÊN cụm cũ (hệ "
    "thống tự xếp cụm mới cạnh cụm cũ, mỗi cụm một khung riêng); có "
    "thể dùng lại cùng id thành phần ở cụm khác vì hệ thống tự thêm "
    "tiền tố group vào id (kết nối trong cùng một lần gọi dùng id gốc). "
    "Chỉ thay thế (replace) khi người dùng bảo rõ vẽ lại/xoá chính cụm "
    "đó; hỏi lại nếu chưa rõ họ muốn thêm cụm mới hay thay cụm "
    "cũ.\nNGUYÊN TẮC để sơ đồ cân đối, sạch, không chồng lấn (hệ "
    "thống tự xếp bố cục theo tầng, bạn chỉ cần khai báo đúng): (1) Mỗi "
    "thành phần BẮT BUỘC có tier (0 = biên/Internet-facing, 1 = DMZ/gateway, 2 = "
    "ứng dụng, 3 = dữ liệu, 4 = quản trị/giám sát/sao lưu; tối đa 6); cùng "
    "vai trò thì cùng tier. (2) Tối đa 16 thành phần mỗi lần: gộp các thành "
    "phần giống nhau thành một (vd 'Web x2'), không vẽ từng máy. (3) label ≤ 32 "
    "ký tự, ngắn và gọi tên theo vai trò (vd 'WAF biên', 'DB chính'); sublabel ≤ "
    "48 ký tự cho chi tiết (CIDR, vùng); không nhồi giải thích vào nhãn. (4) "
    "Kết nối chỉ nối giữa các tầng kề nhau theo luồng dữ liệu/điều "
    "khiển thật, một kết nối cho mỗi cặp, không tự nối với chính mình; "
    "không nối chéo mọi thứ với mọi thứ. Chỉ ghi nhãn kết nối khi thật "
    "cần (giao thức/cổng), ≤ 16 ký tự (vd 'HTTPS', 'SQL 5432'). (5) Không vẽ "
    "lại thành phần đã có trên sơ đồ: nối thẳng tới id hiện có. Thiết "
    "kế lớn thì chia nhiều lần gọi theo tầng (mode=add).\nTHẨM MỸ (sơ đồ "
    "phải tinh tế, gọn, đọc một lần là hiểu): (6) Cân đối: mỗi tầng "
    "1–4 thành phần, các tầng có số lượng gần nhau; tầng nhiều hơn 4 thì "
    "gộp bớt. (7) Nhãn là DANH TỪ NGẮN theo vai trò, viết cùng một kiểu (vd "
    "'WAF biên', 'Web DMZ', 'DB chính', 'SIEM'), ưu tiên ≤ 20 ký tự; KHÔNG dùng id "
    "kỹ thuật, tên project hay UUID làm nhãn; thông tin kỹ thuật (CIDR, flavor, "
    "vùng) chỉ để ở sublabel, tối đa một dòng ngắn (vd '10.0.2.0/24' hoặc '2 "
    "máy · m1.tiny'). (8) Mỗi thành phần chỉ có đúng một đường vào chính "
    "và một đường ra chính theo luồng; không tạo kết nối dư (đường "
    "vòng, nối trùng, nối ngược chiều); mỗi thành phần tối đa 3 kết "
    "nối. (9) Nhãn kết nối chỉ cho luồng quan trọng (HTTPS, SQL…), phần lớn "
    "kết nối không cần nhãn. (10) Sơ đồ phải LIỀN MẠCH với hạ tầng "
    "thật: thành phần ở tầng vào (tier 0/1) phải NỐI TỚI thành phần đang "
    "có (mạng ngoài, router… lấy id từ topology_diagram) thay vì vẽ lại "
    "'Internet'/'Router' như mới; chỉ vẽ phần còn thiếu và nối nó vào đúng "
    "chỗ của hạ tầng. (11) Chọn type nhất quán theo vai trò (cùng loại thì "
    "cùng type) để màu sắc có ý nghĩa; không dùng type trang trí.";
// topology_diagram
inline constexpr std::string_view kTopologyDiagram =
    "Đọc topology hiện tại (server, network, router) và trả sơ đồ kiến trúc "
    "dạng IR (components, connections, boundaries).";
// addon_list
inline constexpr std::string_view kAddonList =
    "Liệt kê add-on bảo mật đang có ở Security Center (firewall SDN, WAF, IDS/IPS, "
    "SIEM, HSM…) kèm trạng thái và phạm vi.";
// addon_deploy
inline constexpr std::string_view kAddonDeploy =
    "Triển khai một add-on bảo mật theo thiết kế. Cần kind "
    "(firewall|waf|ids|siem|hsm|antimalware|bastion), name (dùng id thành phần trong sơ "
    "đồ), scope (regional|tenant|project), scope_id; tuỳ chọn config. Gọi lại với "
    "cùng kind+name+scope không tạo bản trùng.";
// addon_remove
inline constexpr std::string_view kAddonRemove =
    "Gỡ một add-on bảo mật theo id. Làm giảm mức bảo vệ nên luôn hỏi "
    "người dùng.";
// compliance_check
inline constexpr std::string_view kComplianceCheck =
    "Đánh giá tuân thủ TCVN 14423:2026 và dự thảo TCVN nền tảng đám mây "
    "trên hạ tầng thật theo cấp độ đã chọn. Trả các kiểm soát chưa "
    "đạt kèm số hiệu điều khoản và khuyến nghị. Tham số phase: design | "
    "deploy | audit (tuỳ chọn).";
// tcvn_lookup
inline constexpr std::string_view kTcvnLookup =
    "Tra cứu NGUYÊN VĂN TCVN 14423:2026 (An ninh mạng - Hệ thống thông tin - Yêu "
    "cầu cơ bản): phạm vi, thuật ngữ, chữ viết tắt, mọi yêu cầu của 5 "
    "cấp độ và Phụ lục A (an toàn vật lý). Dùng TRƯỚC khi tư vấn, thiết "
    "kế, đề xuất thay đổi hay kiểm toán để trích đúng điều khoản, "
    "ngưỡng và điều kiện; không trả lời điều khoản từ trí nhớ. Cùng "
    "một yêu cầu có số hiệu và ngưỡng khác nhau theo cấp độ. Tham số: id "
    "(\"5.12.2.4\" một yêu cầu; \"5.12\" cả nhóm; \"A.3.2\" hoặc \"A.3\" Phụ lục "
    "A; \"2.1.5\" thuật ngữ; \"SIEM\" viết tắt); id + compare=true để so cùng yêu "
    "cầu qua các cấp độ; query (từ khoá, không cần dấu) kèm level, "
    "all_levels, kind (clause|group|annex|term|abbr), limit, full; outline=true để xem "
    "mục lục cấp độ. Mặc định theo cấp độ hệ thống đang chọn.";
// propose_team
inline constexpr std::string_view kProposeTeam =
    "Đề xuất đội hình các agent chuyên trách cho yêu cầu hiện tại. Tool "
    "này CHẶN tới khi người dùng duyệt; khi duyệt, các agent chạy (song song "
    "nếu độc lập) và bạn nhận kết quả của tất cả trong một lần để "
    "tổng hợp. Nếu bị từ chối bạn nhận phản hồi để sửa và gọi "
    "lại. agent: designer (thiết kế, chỉ đọc), deployer (triển khai, có quyền "
    "ghi/xoá, mỗi thao tác cần người dùng duyệt), monitor (giám sát, chỉ "
    "đọc), auditor (kiểm toán, chỉ đọc). Mỗi agent tối đa một việc. after: "
    "danh sách số thứ tự (từ 1) của các việc đứng trước phải xong "
    "trước.";
// metrics_snapshot
inline constexpr std::string_view kMetricsSnapshot =
    "Chỉ số mới nhất của hạ tầng (máy ảo theo trạng thái, hạn mức "
    "vCPU/RAM/instance, port) và lịch sử gần đây.";
// audit_recent
inline constexpr std::string_view kAuditRecent =
    "Nhật ký kiểm toán gần đây: số lượng theo quyết định/rủi ro và các "
    "bản ghi mới nhất. Tham số limit (mặc định 50).";

}  // namespace vqn::agent::catalogue
