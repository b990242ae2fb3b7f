// The control table with its references, their resolution against the standard's index, and the
// level rules.
#include "vqn-compliance/controls.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "vqn-compliance/index.hpp"
#include "vqn-compliance/kb.hpp"

namespace vqn::compliance {
namespace {

// Holds the catalogue of compliance controls and the rules that depend on the protection level,
// and turns symbolic references into citations. Each control takes its phases and references from
// the pair of arrays that carries its name. resolve_refs looks clause and domain references up in
// the index of the given level, while annex and draft references are copied from the table.
// level_scope and log_retention_months map a level to fixed answers, and level_facts joins both
// with the resolved access clause and the knowledge base. The tables are constants, so the
// functions share no changing state and need no order of calls.
constexpr Phase kScope01Phases[] = {Phase::Design};
// The number in a DraftRef is the lowest level that cites it. Levels 1 and 2 get the first and
// last row, level 3 and above all four. No row needs the index, so this control has citations even
// where a level is not indexed.
constexpr StaticRef kScope01Refs[] = {
    DraftRef{1, "1.2", "Phạm vi áp dụng bắt buộc"},
    DraftRef{3, "5.1.2", "Mức áp dụng của nền tảng (Mức 3, Mức 4, Mức 5)"},
    DraftRef{3, "5.1.3", "Mức phân tách của nền tảng"},
    DraftRef{1, "Phụ lục I", "Cấp độ HTTT ↔ cấp độ nền tảng ↔ mức phân tách bắt buộc"},
};
constexpr Phase kDoc01Phases[] = {Phase::Design, Phase::Audit};
// Levels 1 and 2 cite the network clause alone; the draft clause joins from level 3.
constexpr StaticRef kDoc01Refs[] = {
    ClauseRef{"network", "Thiết lập, duy trì các sơ đồ kiến trúc",
              "lập, duy trì và cập nhật sơ đồ kiến trúc mạng khi có thay đổi"},
    DraftRef{3, "5.12.4.1", "Duy trì tài liệu thiết kế kiến trúc mức cao và sổ tay vận hành"},
};
constexpr Phase kNet01Phases[] = {Phase::Design};
// The first two references name different clauses of one domain. The title finds the clause; the
// longer third text is shown as the topic and is not compared with anything.
constexpr StaticRef kNet01Refs[] = {
    ClauseRef{"network", "Thiết lập, duy trì các sơ đồ kiến trúc",
              "kiến trúc mạng an toàn theo nguyên tắc phân vùng mạng"},
    ClauseRef{
        "network", "Quản lý an toàn cơ sở hạ tầng mạng",
        "chia tách vùng mạng theo đối tượng, mục đích sử dụng (biên, DMZ, máy chủ, cơ sở dữ liệu, quản trị)"},
    DraftRef{3, "5.3.5", "Cách ly giữa các hệ thống thông tin được phục vụ"},
};
constexpr Phase kNet02Phases[] = {Phase::Design, Phase::Deploy, Phase::Audit};
// The same access clause is cited again by the two controls that follow and by the encrypted-API
// control, each with another topic. At one level they all resolve to the same clause number, so a
// change to the shared title text has to be made in each place.
constexpr StaticRef kNet02Refs[] = {
    ClauseRef{"network", "Kiểm soát truy cập",
              "chặn mọi truy cập không được phép; quản trị từ xa chỉ qua kết nối an toàn"},
    ClauseRef{"network", "Xây dựng và áp dụng chính sách quản lý truy cập từ xa",
              "giới hạn dải địa chỉ được phép quản trị từ xa, dùng VPN"},
    DraftRef{3, "5.5.4.2", "Giới hạn truy cập từ xa theo dải địa chỉ hoặc mạng riêng"},
};
constexpr Phase kNet03Phases[] = {Phase::Design, Phase::Deploy, Phase::Audit};
// The sole reference: if the index of a level has no such clause, this control is left without
// citations there.
constexpr StaticRef kNet03Refs[] = {
    ClauseRef{"network", "Kiểm soát truy cập", "kiểm soát truy cập theo từng dịch vụ, ứng dụng cụ thể"},
};
constexpr Phase kNet04Phases[] = {Phase::Deploy, Phase::Audit};
constexpr StaticRef kNet04Refs[] = {
    ClauseRef{"network", "Kiểm soát truy cập", "kiểm soát truy cập từ bên ngoài vào hệ thống"},
    ClauseRef{"network", "Quản lý an toàn cơ sở hạ tầng mạng",
              "vùng mạng trung gian (DMZ) để cung cấp dịch vụ"},
};
constexpr Phase kNet05Phases[] = {Phase::Design, Phase::Deploy};
// Up to five citations. The three clause references depend on the index, the two draft ones only
// on the level being 3 or more.
constexpr StaticRef kNet05Refs[] = {
    ClauseRef{"network", "Sử dụng các giao thức truyền thông và quản trị mạng an toàn",
              "chỉ dùng giao thức truyền thông và quản trị an toàn"},
    ClauseRef{"network", "Kiểm soát truy cập", "chỉ cho phép kết nối mạng an toàn khi quản trị từ xa"},
    ClauseRef{"config", "Thiết lập và duy trì quy định, quy trình cấu hình an toàn",
              "sử dụng giao thức kết nối an toàn"},
    DraftRef{3, "5.5.4.1", "Truy cập từ xa của nhân sự vận hành qua kênh mã hoá, MFA và ghi nhật ký"},
    DraftRef{3, "5.4.5.1", "Danh mục thuật toán, giao thức mật mã được phép"},
};
constexpr Phase kAcc01Phases[] = {Phase::Deploy, Phase::Audit};
// Both titles run alike up to "quản lý" and differ in the words after it. Since a title is matched
// by its beginning and the first hit wins, cutting them shorter would send both references to the
// same clause.
constexpr StaticRef kAcc01Refs[] = {
    ClauseRef{"account", "Xây dựng và tuân thủ quy định quản lý truy cập",
              "nguyên tắc cấp quyền tối thiểu và phân tách nhiệm vụ"},
    ClauseRef{"account", "Xây dựng và tuân thủ quy định quản lý tài khoản",
              "quản lý tách biệt tài khoản quản trị, tác nghiệp, kỹ thuật"},
    DraftRef{3, "5.5.2.1", "Tài khoản riêng cho quản trị nền tảng, tách biệt tài khoản bên sử dụng"},
};
constexpr Phase kAcc02Phases[] = {Phase::Deploy, Phase::Audit};
// The draft rows come in steps: none at levels 1 and 2, the first from level 3, both from level 4.
constexpr StaticRef kAcc02Refs[] = {
    ClauseRef{"account", "Xây dựng và tuân thủ quy định quản lý truy cập",
              "MFA cho truy cập từ bên ngoài và cho tài khoản có quyền quản trị"},
    DraftRef{3, "5.5.2.2", "Xác thực đa yếu tố cho mọi tài khoản đặc quyền vận hành"},
    DraftRef{4, "5.5.2.3", "Yếu tố thứ hai dựa trên phần cứng chống sao chép (Mức 4, Mức 5)"},
};
constexpr Phase kChg01Phases[] = {Phase::Deploy, Phase::Audit};
// The clause is the one the checklists cite for change management, so a finding here and the
// checklist shown before a write point at the same requirement.
constexpr StaticRef kChg01Refs[] = {
    ClauseRef{"network", "Quản lý an toàn cơ sở hạ tầng mạng", "thực hiện quản lý thay đổi"},
    DraftRef{3, "5.8.2.4", "Xác định tiêu chí dừng và điều kiện quay lui trước khi triển khai thay đổi"},
};
constexpr Phase kAi01Phases[] = {Phase::Deploy, Phase::Audit};
// Two clauses from different domains and no draft row, so the citations depend on the index alone.
constexpr StaticRef kAi01Refs[] = {
    ClauseRef{"account", "Xây dựng và tuân thủ quy định quản lý truy cập",
              "phân tách nhiệm vụ: Agent đề xuất, người có thẩm quyền phê duyệt"},
    ClauseRef{"network", "Quản lý an toàn cơ sở hạ tầng mạng", "thực hiện quản lý thay đổi"},
};
constexpr Phase kLog01Phases[] = {Phase::Audit};
// An empty title is a beginning of every title, so this reference takes the first clause of the
// "log" domain in index order. Reordering the index would change which clause is cited.
constexpr StaticRef kLog01Refs[] = {
    ClauseRef{"log", "", "nhật ký truy cập tối thiểu gồm địa chỉ nguồn, đích, tài khoản, thời điểm, hành vi"},
    DraftRef{3, "5.5.4.1", "Ghi nhật ký kiểm toán truy cập của nhân sự vận hành"},
};
constexpr Phase kLog02Phases[] = {Phase::Audit};
// The first row names its clause, the second takes the first clause of the domain. The draft row
// is held back until level 5, so levels 1 to 4 give at most two citations.
constexpr StaticRef kLog02Refs[] = {
    ClauseRef{"log", "Bảo vệ nhật ký", "nhật ký không bị sửa đổi, xoá bỏ; kiểm soát truy cập nhật ký"},
    ClauseRef{"log", "", "lưu trữ và quản lý tập trung nhật ký"},
    DraftRef{5, "5.6.7.1", "Hệ thống lưu giữ giá trị neo toàn vẹn nằm ngoài kiểm soát vận hành (Mức 5)"},
};
constexpr Phase kLog03Phases[] = {Phase::Audit};
// Rests wholly on the first clause of the "log" domain; the retention period itself does not come
// from here but from log_retention_months.
constexpr StaticRef kLog03Refs[] = {
    ClauseRef{"log", "", "duy trì không gian lưu trữ nhật ký tối thiểu theo cấp độ"},
};
constexpr Phase kLog04Phases[] = {Phase::Audit};
// Mixes the log and monitor domains. The order of the rows is the order of the citations in the
// result.
constexpr StaticRef kLog04Refs[] = {
    ClauseRef{"log", "", "SIEM hoặc phương án tương đương; lưu trữ tập trung"},
    ClauseRef{"log", "Bảo vệ nhật ký", "lưu nhật ký trên hệ thống riêng biệt"},
    ClauseRef{"monitor", "Thực hiện giám sát và quản lý tập trung", "SIEM, giám sát 24/7"},
    DraftRef{3, "5.9.4.3", "Phân tách nhật ký theo chủ quản khi đẩy về hệ thống giám sát"},
};
constexpr Phase kMon01Phases[] = {Phase::Deploy, Phase::Audit};
constexpr StaticRef kMon01Refs[] = {
    ClauseRef{"network", "Quản lý an toàn cơ sở hạ tầng mạng",
              "giám sát hệ thống tập trung; kiểm tra hiệu năng (CPU, RAM)"},
    ClauseRef{"monitor", "Thực hiện giám sát và quản lý tập trung",
              "giám sát thiết bị, máy chủ, ứng dụng, dịch vụ"},
    DraftRef{3, "5.7.11.1", "Vận hành cơ chế giám sát"},
};
constexpr Phase kBak01Phases[] = {Phase::Deploy, Phase::Audit};
// With the clauses found, level 3 gives three citations and levels 4 and 5 four, as the last row
// starts at level 4.
constexpr StaticRef kBak01Refs[] = {
    ClauseRef{"backup", "Thực hiện sao lưu dữ liệu tự động", "sao lưu tự động theo danh sách và tần suất"},
    ClauseRef{"backup", "Thiết lập và duy trì hạ tầng lưu trữ tách biệt",
              "lưu bản sao lưu tách biệt môi trường vận hành"},
    DraftRef{3, "5.10.2.1", "Chính sách sao lưu áp dụng chung ở mức nền tảng"},
    DraftRef{4, "5.10.2.2", "Sao lưu bất biến (Mức 4, Mức 5)"},
};
constexpr Phase kEnc01Phases[] = {Phase::Design, Phase::Deploy, Phase::Audit};
// The draft row starts at level 4, so level 3 cites the clause alone, unlike most neighbours whose
// draft rows start at 3.
constexpr StaticRef kEnc01Refs[] = {
    ClauseRef{"info", "Mã hóa dữ liệu", "mã hoá dữ liệu (quan trọng)"},
    DraftRef{4, "5.4.8", "Không được tắt mã hoá dữ liệu lưu trữ mặc định ở mức nền tảng (Mức 4, Mức 5)"},
};
constexpr Phase kInv01Phases[] = {Phase::Deploy, Phase::Audit};
constexpr StaticRef kInv01Refs[] = {
    ClauseRef{"hw", "Thiết lập và duy trì hệ thống quản lý danh mục tài sản",
              "danh mục tài sản được theo dõi và cập nhật"},
    DraftRef{3, "5.8.4.1", "Kiểm kê tài nguyên ảo (máy ảo, ổ đĩa ảo, mạng ảo)"},
    DraftRef{3, "5.8.4.2", "Xử lý tài nguyên vô chủ"},
};
constexpr Phase kImg01Phases[] = {Phase::Deploy, Phase::Audit};
// At levels 1 and 2 the software clause stands alone; from level 3 two draft clauses on images
// join it.
constexpr StaticRef kImg01Refs[] = {
    ClauseRef{"sw", "Thiết lập và duy trì danh sách các tài sản phần mềm được phép",
              "chỉ dùng phần mềm trong danh sách được phép"},
    DraftRef{3, "5.8.6.1", "Rà quét lỗ hổng trước khi đưa ảnh vào danh mục dùng chung"},
    DraftRef{3, "5.8.6.2", "Ảnh máy ảo do tổ chức vận hành phát hành phải được ký số"},
};
constexpr Phase kRisk01Phases[] = {Phase::Design};
// A domain reference cites the whole domain: the result carries the domain's number and title in
// place of a clause's. The key is compared exactly, with no matching by beginning.
constexpr StaticRef kRisk01Refs[] = {
    DomainKeyRef{"risk", "quy định, quy trình quản lý rủi ro; đánh giá lại khi hệ thống thay đổi"},
};
constexpr Phase kResp01Phases[] = {Phase::Design};
// Both rows start at level 3, as does the control that uses them. Lowering the control's min_level
// alone would leave it without citations at the new levels.
constexpr StaticRef kResp01Refs[] = {
    DraftRef{3, "5.1.6.1", "Công bố mô hình trách nhiệm chung"},
    DraftRef{3, "5.13", "Thông tin phải cung cấp cho bên sử dụng"},
};
constexpr Phase kAcc03Phases[] = {Phase::Audit};
constexpr StaticRef kAcc03Refs[] = {
    ClauseRef{"account", "Thiết lập và duy trì hệ thống quản lý tài khoản",
              "danh sách tài khoản, rà soát định kỳ"},
    ClauseRef{"account", "Xây dựng và tuân thủ quy định quản lý tài khoản",
              "vô hiệu hoá tài khoản không hoạt động"},
};
constexpr Phase kVuln01Phases[] = {Phase::Audit};
// The two clause titles differ after "Có quy trình quản lý", so each must keep the words that
// follow to reach its own clause.
constexpr StaticRef kVuln01Refs[] = {
    ClauseRef{"vuln", "Có quy trình quản lý lỗ hổng", "rà quét, đánh giá mức độ, khắc phục"},
    ClauseRef{"vuln", "Có quy trình quản lý bản vá", "quản lý bản vá tập trung"},
    DraftRef{3, "5.8.3.1", "Xử lý lỗ hổng đang bị khai thác"},
};
constexpr Phase kMal01Phases[] = {Phase::Deploy};
constexpr StaticRef kMal01Refs[] = {
    ClauseRef{"malware", "Triển khai và duy trì phần mềm, giải pháp phòng chống mã độc",
              "bảo vệ thời gian thực, tự cập nhật"},
};
constexpr Phase kBak02Phases[] = {Phase::Audit};
// Two separate backup clauses, one found by the rule on backups and one by the recovery test; the
// draft row follows from level 4.
constexpr StaticRef kBak02Refs[] = {
    ClauseRef{"backup", "Xây dựng và tuân thủ quy định sao lưu", "định kỳ khôi phục thử bản sao lưu"},
    ClauseRef{"backup", "Kiểm tra khả năng khôi phục", "kiểm tra khả năng khôi phục dữ liệu"},
    DraftRef{4, "5.10.4.2", "Diễn tập khôi phục toàn bộ nhóm tài nguyên đại diện (Mức 4, Mức 5)"},
};
constexpr Phase kTest01Phases[] = {Phase::Deploy};
constexpr StaticRef kTest01Refs[] = {
    ClauseRef{"network", "Kiểm thử và nghiệm thu hệ thống", "kiểm thử, nghiệm thu, phê duyệt trước vận hành"},
};
constexpr Phase kPen01Phases[] = {Phase::Audit};
constexpr StaticRef kPen01Refs[] = {
    ClauseRef{"testing", "Thiết lập và duy trì một chương trình kiểm thử xâm nhập",
              "kiểm thử xâm nhập định kỳ"},
};
constexpr Phase kIr01Phases[] = {Phase::Audit};
constexpr StaticRef kIr01Refs[] = {
    ClauseRef{"incident", "Thiết lập và duy trì quy trình ứng phó sự cố", "quy trình ứng phó sự cố"},
    DraftRef{3, "5.9.8.1", "Quy trình cách ly khẩn cấp và thu thập chứng cứ"},
};
constexpr Phase kStaff01Phases[] = {Phase::Audit};
// Joins a whole domain with a whole draft section; the draft part is missing below level 3.
constexpr StaticRef kStaff01Refs[] = {
    DomainKeyRef{"staff", "nhân sự phụ trách, đào tạo nhận thức"},
    DraftRef{3, "5.12", "Yêu cầu về nhân sự vận hành"},
};
constexpr Phase kVend01Phases[] = {Phase::Audit};
constexpr StaticRef kVend01Refs[] = {
    DomainKeyRef{"vendor", "kiểm kê và quản lý nhà cung cấp"},
};
constexpr Phase kPhy01Phases[] = {Phase::Design};
// The annex reference resolves at every level without the index, so this control has at least one
// citation whatever the level.
constexpr StaticRef kPhy01Refs[] = {
    AnnexRef{"yêu cầu an toàn vật lý theo cấp độ"},
    DraftRef{3, "5.2", "Yêu cầu về hạ tầng vật lý và trung tâm dữ liệu"},
};
constexpr Phase kTime01Phases[] = {Phase::Deploy};
// Again the first clause of the "log" domain, here cited for time synchronisation; only the topic
// tells it apart from the log controls' citations.
constexpr StaticRef kTime01Refs[] = {
    ClauseRef{"log", "", "dùng máy chủ thời gian để đồng bộ thời gian"},
    DraftRef{3, "5.4.7.1", "Tối thiểu hai nguồn thời gian độc lập"},
};

}  // namespace

// Rows marked Auto carry a distinct check number from 0 to 18 and review_months 0; rows marked
// Manual carry 255 and a review period of 6 or 12 months. The numbers do not follow the order of
// the rows: the second row has check 6. The id is also the key under which attestations are
// stored, so renaming a manual control cuts it off from the confirmations already saved. The array
// size must grow with the list: too many rows do not compile, while too few leave empty controls
// at the end.
const std::array<Control, 33> CONTROLS = {{
    {
        .id = "VQN-SCOPE-01",
        .title = "Xác định cấp độ, Mức nền tảng và mức phân tách",
        .goal = "Từ cấp độ hệ thống thông tin đã chọn, suy ra Mức áp dụng của nền tảng đám mây và mức phân "
                "tách bắt buộc (Phụ lục I).",
        .phases = kScope01Phases,
        .refs = kScope01Refs,
        .remediation = "Xác định cấp độ theo hồ sơ đề xuất cấp độ đã được phê duyệt; chọn đúng cấp độ trong "
                       "Nalvo để các kiểm tra dùng đúng ngưỡng.",
        .review_months = 0,
        .min_level = 1,
        .check = 0,
        .severity = Severity::Low,
        .method = Method::Auto,
    },
    {
        .id = "VQN-DOC-01",
        .title = "Sơ đồ kiến trúc mạng luôn khớp hạ tầng",
        .goal = "Nalvo sinh sơ đồ kiến trúc từ hạ tầng thật (network, router, máy ảo) mỗi lần mở và sau mỗi "
                "thay đổi; kiểm tra sơ đồ dựng được.",
        .phases = kDoc01Phases,
        .refs = kDoc01Refs,
        .remediation =
            "Mở không gian Thiết kế để sinh lại sơ đồ; xuất sơ đồ (HTML/JSON) đưa vào hồ sơ kiến trúc.",
        .review_months = 0,
        .min_level = 1,
        .check = 6,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-NET-01",
        .title = "Phân vùng mạng",
        .goal = "Kiểm tra hạ tầng có tách vùng: có mạng ngoài (biên) và từ hai mạng nội bộ trở lên thay vì "
                "đặt mọi máy ảo trong một mạng phẳng.",
        .phases = kNet01Phases,
        .refs = kNet01Refs,
        .remediation = "Tạo các network riêng cho vùng DMZ, máy chủ ứng dụng, cơ sở dữ liệu và quản trị; nối "
                       "qua router với security group tối thiểu.",
        .review_months = 0,
        .min_level = 1,
        .check = 3,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-NET-02",
        .title = "Không mở cổng quản trị / cơ sở dữ liệu ra Internet",
        .goal = "Rà mọi security group: quy tắc vào từ mọi nguồn (0.0.0.0/0, ::/0) tới SSH, RDP, Telnet, "
                "VNC, Docker/Kubernetes API, cơ sở dữ liệu.",
        .phases = kNet02Phases,
        .refs = kNet02Refs,
        .remediation = "Giới hạn nguồn (remote_ip_prefix) về dải quản trị/VPN; dùng bastion hoặc VPN thay "
                       "cho mở cổng trực tiếp.",
        .review_months = 0,
        .min_level = 1,
        .check = 1,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-NET-03",
        .title = "Không có quy tắc mở toàn bộ cổng từ mọi nguồn",
        .goal = "Phát hiện quy tắc vào cho phép mọi giao thức hoặc toàn dải cổng từ mọi nguồn.",
        .phases = kNet03Phases,
        .refs = kNet03Refs,
        .remediation = "Thay bằng quy tắc theo từng cổng dịch vụ cần thiết.",
        .review_months = 0,
        .min_level = 1,
        .check = 2,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-NET-04",
        .title = "Máy ảo có địa chỉ công khai",
        .goal = "Liệt kê máy ảo gắn floating IP hoặc nằm trực tiếp trên mạng ngoài để xác nhận chúng thuộc "
                "vùng DMZ/biên.",
        .phases = kNet04Phases,
        .refs = kNet04Refs,
        .remediation = "Chỉ gắn floating IP cho máy ảo cung cấp dịch vụ ra ngoài; còn lại truy cập qua cân "
                       "bằng tải/bastion.",
        .review_months = 0,
        .min_level = 1,
        .check = 4,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-NET-05",
        .title = "API quản trị dùng giao thức mã hoá",
        .goal = "Kiểm tra mọi endpoint public trong service catalog dùng HTTPS.",
        .phases = kNet05Phases,
        .refs = kNet05Refs,
        .remediation = "Bật TLS cho Keystone và các endpoint (qua reverse proxy/TLS proxy), cập nhật service "
                       "catalog sang https.",
        .review_months = 0,
        .min_level = 1,
        .check = 5,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-ACC-01",
        .title = "Đặc quyền tối thiểu cho tài khoản vận hành",
        .goal = "Đọc vai trò (role) của tài khoản Nalvo dùng để vận hành: cảnh báo khi dùng vai trò admin "
                "cho tác vụ thường ngày.",
        .phases = kAcc01Phases,
        .refs = kAcc01Refs,
        .remediation = "Tạo tài khoản kỹ thuật riêng cho Nalvo với vai trò member/reader trong đúng project; "
                       "chỉ dùng admin khi cần và có phê duyệt.",
        .review_months = 0,
        .min_level = 1,
        .check = 7,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-ACC-02",
        .title = "Xác thực đa yếu tố cho tài khoản quản trị",
        .goal = "Kiểm tra phương thức xác thực của tài khoản vận hành: tài khoản có vai trò quản trị mà chỉ "
                "xác thực bằng mật khẩu thì không đạt.",
        .phases = kAcc02Phases,
        .refs = kAcc02Refs,
        .remediation = "Bật MFA (TOTP/khoá phần cứng) trong Keystone cho tài khoản quản trị, hoặc dùng tài "
                       "khoản không có vai trò quản trị cho Nalvo.",
        .review_months = 0,
        .min_level = 1,
        .check = 8,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-CHG-01",
        .title = "Mọi thay đổi hạ tầng có người duyệt và ghi nhật ký",
        .goal = "Đối chiếu nhật ký kiểm toán: mọi thao tác ghi/xoá đã chạy phải có quyết định duyệt của "
                "người dùng.",
        .phases = kChg01Phases,
        .refs = kChg01Refs,
        .remediation = "Giữ chế độ duyệt từng thao tác; dùng Plan mode để xem trước kế hoạch thay đổi.",
        .review_months = 0,
        .min_level = 1,
        .check = 9,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-AI-01",
        .title = "Kiểm soát Agent AI khi thao tác hạ tầng",
        .goal = "Thao tác rủi ro cao của Agent luôn chờ người duyệt (không thể bật tự động), có Plan mode "
                "chỉ đọc và mọi lệnh đều vào nhật ký kiểm toán.",
        .phases = kAi01Phases,
        .refs = kAi01Refs,
        .remediation = "Không cần thao tác; nếu chạy Nalvo không có giao diện (CLI), không dùng tuỳ chọn tự "
                       "duyệt ở môi trường thật.",
        .review_months = 0,
        .min_level = 1,
        .check = 10,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-LOG-01",
        .title = "Nhật ký thao tác đủ trường tối thiểu",
        .goal = "Kiểm tra bản ghi kiểm toán có thời điểm, tài khoản/tác nhân, địa chỉ nguồn, hành vi (tool + "
                "tham số) và kết quả.",
        .phases = kLog01Phases,
        .refs = kLog01Refs,
        .remediation = "Cập nhật Nalvo lên bản ghi đủ trường (tác nhân, địa chỉ nguồn); các bản ghi cũ giữ "
                       "nguyên để không phá chuỗi băm.",
        .review_months = 0,
        .min_level = 1,
        .check = 11,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-LOG-02",
        .title = "Nhật ký không bị sửa đổi, xoá bỏ",
        .goal = "Mỗi bản ghi kiểm toán mang băm SHA-256 nối với bản ghi trước và có mốc neo ở file riêng; "
                "Nalvo kiểm chứng chuỗi và mốc neo để phát hiện sửa, xoá, cắt bỏ.",
        .phases = kLog02Phases,
        .refs = kLog02Refs,
        .remediation = "Nếu chuỗi gãy: điều tra thay đổi trái phép, khôi phục file nhật ký từ bản sao lưu; "
                       "đẩy nhật ký sang hệ thống riêng biệt (SIEM).",
        .review_months = 0,
        .min_level = 1,
        .check = 12,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-LOG-03",
        .title = "Thời gian lưu nhật ký theo cấp độ",
        .goal = "So tuổi bản ghi cũ nhất với thời gian lưu tối thiểu theo cấp độ (cấp độ 2: 1 tháng, 3: 3 "
                "tháng, 4: 6 tháng, 5: 12 tháng); Nalvo không tự xoá nhật ký.",
        .phases = kLog03Phases,
        .refs = kLog03Refs,
        .remediation =
            "Bảo đảm dung lượng lưu trữ và sao lưu file nhật ký; không xoay vòng/xoá nhật ký trước thời hạn.",
        .review_months = 0,
        .min_level = 1,
        .check = 13,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-LOG-04",
        .title = "Đẩy nhật ký về hệ thống quản lý tập trung (SIEM)",
        .goal = "Nhật ký Nalvo là JSONL (mỗi dòng một sự kiện) để đẩy sang SIEM; việc tích hợp do đơn vị vận "
                "hành xác nhận.",
        .phases = kLog04Phases,
        .refs = kLog04Refs,
        .remediation = "Cấu hình agent thu thập (vd Filebeat/Fluent Bit) đọc audit.jsonl gửi về SIEM; ghi "
                       "nhận tên hệ thống và ngày bật.",
        .review_months = 12,
        .min_level = 2,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-MON-01",
        .title = "Giám sát tập trung và hiệu năng",
        .goal = "Kiểm tra bộ thu thập chỉ số của Nalvo đang chạy và có mẫu mới (trạng thái máy ảo, hạn mức "
                "tài nguyên).",
        .phases = kMon01Phases,
        .refs = kMon01Refs,
        .remediation = "Kiểm tra kết nối từ Nalvo tới OpenStack; xem lỗi trên Dashboard.",
        .review_months = 0,
        .min_level = 1,
        .check = 14,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-BAK-01",
        .title = "Sao lưu ổ đĩa dữ liệu",
        .goal = "Đếm ổ đĩa (Cinder) và bản sao lưu: có ổ đĩa mà không có bản sao lưu nào thì không đạt.",
        .phases = kBak01Phases,
        .refs = kBak01Refs,
        .remediation =
            "Lập lịch sao lưu ổ đĩa (cinder backup) tới hạ tầng lưu trữ tách biệt; áp dụng quy tắc 3-2-1.",
        .review_months = 0,
        .min_level = 1,
        .check = 15,
        .severity = Severity::High,
        .method = Method::Auto,
    },
    {
        .id = "VQN-ENC-01",
        .title = "Mã hoá dữ liệu lưu trữ",
        .goal = "Kiểm tra ổ đĩa có bật mã hoá (volume type có encryption).",
        .phases = kEnc01Phases,
        .refs = kEnc01Refs,
        .remediation = "Tạo volume type có encryption (LUKS, khoá trong Barbican/HSM) và đặt làm mặc định.",
        .review_months = 0,
        .min_level = 1,
        .check = 16,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-INV-01",
        .title = "Kiểm kê tài nguyên ảo và tài nguyên vô chủ",
        .goal = "Kiểm kê máy ảo, ổ đĩa, network; phát hiện floating IP chưa gắn, ổ đĩa không gắn máy nào, "
                "port không hoạt động.",
        .phases = kInv01Phases,
        .refs = kInv01Refs,
        .remediation =
            "Thu hồi floating IP không dùng, xoá/gắn lại ổ đĩa vô chủ sau khi xác nhận chủ sở hữu.",
        .review_months = 0,
        .min_level = 1,
        .check = 17,
        .severity = Severity::Low,
        .method = Method::Auto,
    },
    {
        .id = "VQN-IMG-01",
        .title = "Nguồn gốc ảnh máy ảo (image)",
        .goal = "Ảnh dùng chung (public/community) phải có chữ ký số (thuộc tính img_signature).",
        .phases = kImg01Phases,
        .refs = kImg01Refs,
        .remediation =
            "Ký số ảnh (Glance image signing) và chỉ cho phép ảnh đã rà quét vào danh mục dùng chung.",
        .review_months = 0,
        .min_level = 1,
        .check = 18,
        .severity = Severity::Medium,
        .method = Method::Auto,
    },
    {
        .id = "VQN-RISK-01",
        .title = "Quy trình quản lý rủi ro an ninh mạng",
        .goal = "Có quy trình xác định, phân tích, đánh giá, xử lý rủi ro; rà soát định kỳ.",
        .phases = kRisk01Phases,
        .refs = kRisk01Refs,
        .remediation = "Lưu biên bản đánh giá rủi ro gần nhất; đánh giá lại khi thay đổi kiến trúc.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-RESP-01",
        .title = "Mô hình trách nhiệm chung và thông tin công bố cho bên sử dụng",
        .goal = "Phân định trách nhiệm giữa tổ chức vận hành nền tảng và chủ quản hệ thống thông tin; công "
                "bố thông tin bắt buộc.",
        .phases = kResp01Phases,
        .refs = kResp01Refs,
        .remediation = "Dùng biểu mẫu Phụ lục G (mô hình trách nhiệm chung) và Phụ lục A (danh mục thông tin "
                       "công bố) của dự thảo.",
        .review_months = 12,
        .min_level = 3,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-ACC-03",
        .title = "Danh sách tài khoản được rà soát định kỳ",
        .goal = "Lập danh sách mọi tài khoản (quản trị, tác nghiệp, kỹ thuật), rà soát định kỳ; vô hiệu hoá "
                "tài khoản không hoạt động.",
        .phases = kAcc03Phases,
        .refs = kAcc03Refs,
        .remediation =
            "Xuất danh sách người dùng Keystone, đối chiếu nhân sự; ghi nhận người rà soát và ngày.",
        .review_months = 6,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-VULN-01",
        .title = "Rà quét lỗ hổng và quản lý bản vá",
        .goal = "Rà quét lỗ hổng định kỳ cho máy chủ, nền tảng; có quy trình vá.",
        .phases = kVuln01Phases,
        .refs = kVuln01Refs,
        .remediation = "Lưu báo cáo rà quét gần nhất và kế hoạch khắc phục.",
        .review_months = 6,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-MAL-01",
        .title = "Phòng chống mã độc trên máy chủ",
        .goal = "Máy chủ, máy ảo có giải pháp phòng chống mã độc (thời gian thực, tự cập nhật mẫu).",
        .phases = kMal01Phases,
        .refs = kMal01Refs,
        .remediation = "Đưa agent phòng chống mã độc/EDR vào image chuẩn.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-BAK-02",
        .title = "Diễn tập khôi phục dữ liệu",
        .goal = "Khôi phục thử từ bản sao lưu theo chu kỳ để kiểm chứng khả năng khôi phục.",
        .phases = kBak02Phases,
        .refs = kBak02Refs,
        .remediation = "Ghi nhận ngày diễn tập, phạm vi khôi phục và kết quả (RTO/RPO đạt được).",
        .review_months = 6,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-TEST-01",
        .title = "Kiểm thử và nghiệm thu trước khi đưa vào vận hành",
        .goal = "Có kế hoạch, báo cáo nghiệm thu được phê duyệt trước khi vận hành.",
        .phases = kTest01Phases,
        .refs = kTest01Refs,
        .remediation = "Đính kèm số biên bản nghiệm thu khi xác nhận.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-PEN-01",
        .title = "Kiểm thử xâm nhập định kỳ",
        .goal = "Chương trình kiểm thử xâm nhập từ bên ngoài/bên trong và khắc phục tồn tại.",
        .phases = kPen01Phases,
        .refs = kPen01Refs,
        .remediation = "Lưu báo cáo kiểm thử gần nhất và trạng thái khắc phục.",
        .review_months = 12,
        .min_level = 3,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-IR-01",
        .title = "Ứng phó sự cố an ninh mạng",
        .goal = "Có lực lượng, quy trình báo cáo và ứng phó sự cố; diễn tập định kỳ.",
        .phases = kIr01Phases,
        .refs = kIr01Refs,
        .remediation = "Ghi nhận quy trình đang áp dụng và lần diễn tập gần nhất.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-STAFF-01",
        .title = "Nhân sự vận hành và bảo vệ an ninh mạng",
        .goal = "Có bộ phận/nhân sự phụ trách vận hành, quản trị và bảo vệ an ninh mạng; được đào tạo.",
        .phases = kStaff01Phases,
        .refs = kStaff01Refs,
        .remediation = "Ghi nhận quyết định phân công và kế hoạch đào tạo.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-VEND-01",
        .title = "Quản lý nhà cung cấp sản phẩm, dịch vụ",
        .goal = "Kiểm kê nhà cung cấp; hợp đồng có yêu cầu bảo mật.",
        .phases = kVend01Phases,
        .refs = kVend01Refs,
        .remediation = "Ghi nhận danh sách nhà cung cấp và điều khoản bảo mật trong hợp đồng.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-PHY-01",
        .title = "An toàn vật lý trung tâm dữ liệu",
        .goal = "Kiểm soát ra vào, giám sát, nguồn điện, phòng cháy tại nơi đặt hạ tầng.",
        .phases = kPhy01Phases,
        .refs = kPhy01Refs,
        .remediation = "Đính kèm kết quả đánh giá TTDL (TCVN 9250:2021) hoặc chứng nhận tương đương.",
        .review_months = 12,
        .min_level = 1,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
    {
        .id = "VQN-TIME-01",
        .title = "Đồng bộ thời gian",
        .goal = "Máy chủ, thiết bị dùng nguồn thời gian chung để nhật ký có thời điểm tin cậy.",
        .phases = kTime01Phases,
        .refs = kTime01Refs,
        .remediation = "Ghi nhận các nguồn NTP đang cấu hình.",
        .review_months = 12,
        .min_level = 2,
        .check = 255,
        .severity = Severity::Medium,
        .method = Method::Manual,
    },
}};

// The order is not numeric, and next_match walks it as it stands. For the range 2000 to 6000 the
// first match is therefore 3389 (RDP), although 2375 is lower. A new port needs the array size
// raised with it.
const std::array<SensitivePort, 15> SENSITIVE_PORTS = {{
    {22, "SSH"},
    {23, "Telnet"},
    {3389, "RDP"},
    {5900, "VNC"},
    {2375, "Docker API"},
    {2376, "Docker API (TLS)"},
    {6443, "Kubernetes API"},
    {3306, "MySQL"},
    {5432, "PostgreSQL"},
    {1433, "SQL Server"},
    {1521, "Oracle"},
    {27017, "MongoDB"},
    {6379, "Redis"},
    {9200, "Elasticsearch"},
    {11211, "Memcached"},
}};

namespace {

// Shared by levels 1 to 4; level 5 has a text of its own.
constexpr std::string_view kLogicalSeparation = "Lô-gic";
constexpr std::string_view kVoluntary = "Áp dụng tự nguyện (1.4).";
// Level 3 alone depends on who owns the system, so its text names the cases in which the rule
// binds and calls the rest voluntary.
constexpr std::string_view kLevel3Applicability =
    "Bắt buộc khi chủ quản là cơ quan hành chính nhà nước, tổ chức của Đảng, Quốc hội, Mặt trận Tổ quốc hoặc "
    "thuộc Danh mục HTTT quan trọng về an ninh quốc gia (1.2 b, c); trường hợp khác áp dụng tự nguyện.";
constexpr std::string_view kLevel4Applicability = "Bắt buộc (1.2 a).";
// Level 5 asks for two kinds of separation at once: physical for the system itself and logical
// towards other systems on the platform.
constexpr std::string_view kLevel5Separation =
    "Vật lý đối với chính hệ thống thông tin đó (5.3.3); lô-gic với các hệ thống khác trên cùng nền tảng";
constexpr std::string_view kLevel5Applicability =
    "Bắt buộc (1.2 a). HTTT thuộc Danh mục quan trọng về an ninh quốc gia áp dụng như cấp độ 5.";

// The reference the system prompt quotes: network access control.
constexpr StaticRef kAccessControlRef = ClauseRef{"network", "Kiểm soát truy cập", ""};

}  // namespace

// The names are lower-case words meant for data exchange, not the Vietnamese wording of the
// report.
std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Design:
            return "design";
        case Phase::Deploy:
            return "deploy";
        case Phase::Audit:
            return "audit";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler that checks enum switches can point out a phase added without a name.
    return "design";
}

std::string_view severity_name(Severity severity) {
    switch (severity) {
        case Severity::High:
            return "high";
        case Severity::Medium:
            return "medium";
        case Severity::Low:
            return "low";
    }
    // A value outside the enumerators reads as the middle severity.
    return "medium";
}

// Anything but Manual reads as "auto", so a third method would need its own branch here.
std::string_view method_name(Method method) {
    return method == Method::Manual ? "manual" : "auto";
}

// Scans the table in order and compares the id exactly, case included. The pointer leads into
// CONTROLS and stays valid while the program runs; an unknown id gives null, which the caller has
// to test before use.
const Control* find_control(std::string_view id) {
    for (const auto& c : CONTROLS)
        if (c.id == id) return &c;
    return nullptr;
}

// The standard's name goes out under the shorter key "std". A draft reference has no topic, and
// its "topic" is then an empty string, not null.
nlohmann::json ref_json(const RefOut& ref) {
    return nlohmann::json{
        {"clause", ref.clause}, {"std", ref.std_name}, {"title", ref.title}, {"topic", ref.topic}};
}

// Keeps the order of the references but leaves out those that do not resolve, without reporting
// them. The result may be shorter than the input or empty, so positions in the two must not be
// matched up.
std::vector<RefOut> resolve_refs(unsigned level, std::span<const StaticRef> refs) {
    std::vector<RefOut> out;
    // Null when the index has no such level. That stops clause and domain references only; annex
    // and draft references still resolve.
    const Level* indexed = index_level(level);
    for (const auto& ref : refs) {
        if (const auto* c = std::get_if<ClauseRef>(&ref)) {
            if (!indexed) continue;
            // Takes the first clause in index order whose domain is equal and whose title begins
            // with the given text. A clause without a domain is passed over before its domain is
            // read. With "network" and "Kiểm soát truy cập", a clause of that title matches, and
            // so does one whose title goes on after those words.
            auto it = std::find_if(indexed->clauses.begin(), indexed->clauses.end(), [&](const Clause& k) {
                return k.domain && *k.domain == c->domain && k.title.starts_with(c->title);
            });
            // The number and the full title come from the index, so they fit the level asked for;
            // the topic comes from the table. The same reference can thus yield different clause
            // numbers at two levels.
            if (it != indexed->clauses.end())
                out.push_back(RefOut{it->id, it->title, std::string(c->topic), STANDARD_NAME});
        } else if (const auto* d = std::get_if<DomainKeyRef>(&ref)) {
            if (!indexed) continue;
            // Domain keys are compared whole, so unlike a clause title an empty or shortened key
            // does not act as a wildcard.
            auto it = std::find_if(indexed->domains.begin(), indexed->domains.end(),
                                   [&](const Domain& k) { return k.key == d->domain; });
            // The domain's number takes the place of the clause id, so later code treats both
            // kinds of citation alike.
            if (it != indexed->domains.end())
                out.push_back(RefOut{it->no, it->title, std::string(d->topic), STANDARD_NAME});
        } else if (const auto* a = std::get_if<AnnexRef>(&ref)) {
            // Number and title are fixed constants, the same for each level; the topic alone
            // varies with the table row.
            out.push_back(RefOut{std::string(kAnnexClause), std::string(kAnnexTitle), std::string(a->topic),
                                 STANDARD_NAME});
        } else if (const auto* r = std::get_if<DraftRef>(&ref)) {
            // The level in the table is a lower bound, not an exact match. At level 3 a row marked
            // 3 passes and a row marked 4 is skipped; at level 5 both pass.
            if (level < r->min_level) continue;
            // Clause and title are taken from the table unchecked against any index, so a typing
            // error there reaches the reader as it is. The other standard's name must be set,
            // since ref_label and the checklist's text lookup tell the standards apart by it.
            out.push_back(
                RefOut{std::string(r->clause), std::string(r->title), std::string(), CLOUD_STANDARD_NAME});
        }
    }
    return out;
}

// Any name other than STANDARD_NAME gets the cloud standard's label, so a third standard would be
// mislabelled unless a case is added. The result is the label, one space and the clause number.
std::string ref_label(const RefOut& ref) {
    const std::string_view label = ref.std_name == STANDARD_NAME ? STANDARD_LABEL : CLOUD_STANDARD_LABEL;
    return std::string(label) + " " + ref.clause;
}

// Expects a level from 1 to 5 and does no clamping. Any other value, 0 included, falls to the last
// case: it gets the level 5 answer while the level member keeps the number passed in. Callers
// therefore have to bring the level into range first.
Scope level_scope(std::uint8_t level) {
    switch (level) {
        case 1:
        case 2:
            // No platform level is prescribed here for levels 1 and 2. It is left empty, not set
            // to 0, and scope_json writes it as null.
            return Scope{level, std::nullopt, kLogicalSeparation, kVoluntary};
        case 3:
            return Scope{level, 3, kLogicalSeparation, kLevel3Applicability};
        case 4:
            return Scope{level, 4, kLogicalSeparation, kLevel4Applicability};
        default:
            return Scope{level, 5, kLevel5Separation, kLevel5Applicability};
    }
}

// Every key is present at every level. "platform_level" is a number from level 3 up and null at
// levels 1 and 2, so a reader can tell "none required" from a missing member.
nlohmann::json scope_json(const Scope& scope) {
    return nlohmann::json{
        {"cloud_applicability", scope.cloud_applicability},
        {"level", scope.level},
        {"platform_level",
         scope.platform_level ? nlohmann::json(*scope.platform_level) : nlohmann::json(nullptr)},
        {"separation", scope.separation},
    };
}

// The minimum in months: level 2 gives 1, level 3 gives 3, level 4 gives 6 and level 5 gives 12.
// Level 1 and values out of range give none, which means that no minimum is set here and differs
// from a minimum of zero. The control on log retention repeats these figures in its goal text, so
// both have to change together.
std::optional<std::uint8_t> log_retention_months(std::uint8_t level) {
    switch (level) {
        case 2:
            return 1;
        case 3:
            return 3;
        case 4:
            return 6;
        case 5:
            return 12;
        default:
            return std::nullopt;
    }
}

// Finds one match at a time: start at 0, then pass the last result plus one, and stop when the
// table's size comes back. For ports 3000 to 6000 the calls give positions 2 (3389), 3 (5900), 7
// (3306) and 8 (5432), then 15, the end. A start at or past the end returns the end as well.
std::size_t SensitivePortMatches::next_match(std::size_t from) const {
    // When tcp_ is false no port counts as a match, whatever the bounds say.
    if (!tcp_) return SENSITIVE_PORTS.size();
    // A lower bound alone means a single port: with lower 22 and no upper, 22 matches and 23 does
    // not.
    const std::optional<std::uint64_t> upper = upper_ ? upper_ : lower_;
    for (std::size_t i = from; i < SENSITIVE_PORTS.size(); ++i) {
        const std::uint64_t port = SENSITIVE_PORTS[i].port;
        // A missing lower bound excludes nothing, so an upper bound of 100 alone matches 22 and
        // 23. With both bounds missing the whole table matches, and with the lower above the upper
        // nothing does.
        if (lower_ && port < *lower_) continue;
        if (upper && port > *upper) continue;
        return i;
    }
    return SENSITIVE_PORTS.size();
}

// Reads a whole number that may arrive as a JSON number or as decimal text, so 443 and "443" give
// the same value. Null, booleans, arrays and objects give none, as does text that is not a plain
// number. None must be kept apart from 0, which is a valid value.
std::optional<std::uint64_t> json_u64_field(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& v = nalvo::core::json_get(object, key);
    // Numbers are settled here and do not fall through to the text rules below.
    if (v.is_number()) return nalvo::core::json_unsigned(v);
    const std::string* text = nalvo::core::json_text(v);
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    // One leading plus is allowed: "+22" reads as 22. A second one is refused in the loop as a
    // non-digit.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Catches both empty text and a lone "+", which would otherwise pass the loop untouched and
    // read as 0.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        // Spaces, a minus sign and a decimal point all end the parse with none, so "80 " and "8.0"
        // do not read as 80 or 8. Leading zeros are accepted: "007" gives 7.
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap round silently. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly the largest 64-bit value
        // and passes; a 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Gathers what is known of a level from three sources: the scope rules, the reference index and
// the knowledge base. A source without an answer leaves its members at their defaults, so a partly
// filled result is normal and no error is raised. The level is passed on unclamped, with the
// effect described at level_scope.
LevelFacts level_facts(std::uint8_t level) {
    const Scope scope = level_scope(level);
    LevelFacts facts;
    facts.level = level;
    facts.platform_level = scope.platform_level;
    // Copied into a string of its own, since the scope only holds a view.
    facts.separation = std::string(scope.separation);
    // Goes through resolve_refs, so the clause number is the one valid at this level. The
    // reference has an empty topic because only the number is taken from the result.
    const auto access = resolve_refs(level, std::span(&kAccessControlRef, 1));
    if (!access.empty()) facts.access_control_clause = access.front().clause;
    // Level 1 has no minimum, so the member keeps its initial value there.
    if (auto months = log_retention_months(level)) facts.retention_months = *months;
    // Null when the knowledge base does not hold the level; section and domains then stay as they
    // were initialised.
    if (const KbLevel* kb = kb_level(level)) {
        facts.section = kb->section;
        for (const auto& d : kb->domains) {
            // Starts with an empty list of ids, filled on the next line. Only number, title and
            // clause ids are taken over, not the clause texts, which keeps the result small;
            // domains and ids keep the order of the knowledge base.
            LevelDomain domain{d.no, d.title, {}};
            for (const auto& c : d.clauses) domain.clause_ids.push_back(c.id);
            // The move comes after the ids are filled in; domain must not be read past this point.
            facts.domains.push_back(std::move(domain));
        }
    }
    return facts;
}

}  // namespace vqn::compliance
