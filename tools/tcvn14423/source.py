# Source of the embedded standard documents: the project's own wording, laid out to the standard's
# structure (levels, domains, requirements, terms, abbreviations, Annex A). generate.py turns it into
# vqn-compliance/data/tcvn14423-kb.json and the derived tcvn14423-index.json.
#
# A requirement is R(title, levels, text): it appears, in list order, in every level of `levels`.
# `text` may use {level}, {review}, {retention}, {keep} (per-level values below); `extra` adds a
# sentence from a given level on; `titles` overrides the title at some levels.

STANDARD = "TCVN 14423:2026"
TITLE = "An ninh mạng - Hệ thống thông tin - Yêu cầu cơ bản"

FOREWORD = (
    "TCVN 14423:2026 quy định các yêu cầu cơ bản bảo đảm an ninh mạng cho hệ thống thông tin theo năm cấp độ. "
    "Văn bản trong tài liệu này là cách diễn đạt riêng của dự án theo cấu trúc của tiêu chuẩn: "
    "số hiệu, tên mục và phạm vi từng cấp độ giữ nguyên, còn lời văn không phải nguyên văn chính thức. "
    "Khi cần trích dẫn pháp lý, sử dụng bản tiêu chuẩn chính thức do cơ quan có thẩm quyền phát hành. "
    "Tiêu chuẩn được xây dựng trên cơ sở kế thừa các yêu cầu về an toàn hệ thống thông tin theo cấp độ và được rà soát, bổ sung định kỳ."
)

INTRODUCTION = (
    "Hệ thống thông tin phục vụ hoạt động của cơ quan, tổ chức phụ thuộc ngày càng nhiều vào hạ tầng số, "
    "nên phải được bảo vệ tương xứng với mức độ quan trọng của thông tin mà hệ thống xử lý. "
    "Tiêu chuẩn phân loại hệ thống thông tin thành năm cấp độ và quy định cho mỗi cấp độ một bộ yêu cầu về quản lý và kỹ thuật. "
    "Yêu cầu ở cấp độ cao hơn bao gồm yêu cầu ở cấp độ thấp hơn và bổ sung biện pháp chặt chẽ hơn. "
    "Các yêu cầu được nhóm theo lĩnh vực: rủi ro, tài sản, cấu hình, tài khoản, lỗ hổng, nhật ký, "
    "mạng, nhân sự, nhà cung cấp, sự cố, ứng dụng, kiểm tra, giám sát. "
    "Phụ lục A quy định yêu cầu an toàn vật lý."
)

SCOPE = (
    "Tiêu chuẩn này quy định các yêu cầu cơ bản về bảo đảm an ninh mạng đối với hệ thống thông tin "
    "theo cấp độ từ 1 đến 5. Tiêu chuẩn áp dụng cho các cơ quan, tổ chức, doanh nghiệp sở hữu, quản lý, "
    "vận hành hệ thống thông tin."
)

REFERENCES = [
    "TCVN 11930:2017, Công nghệ thông tin - Các kỹ thuật an toàn - Yêu cầu cơ bản về an toàn hệ thống thông tin theo cấp độ",
    "TCVN 9250:2021, Trung tâm dữ liệu - Yêu cầu về hạ tầng kỹ thuật viễn thông",
    "TCVN ISO/IEC 27001:2019, Công nghệ thông tin - Các kỹ thuật an toàn - Hệ thống quản lý an toàn thông tin - Các yêu cầu",
    "TCVN ISO/IEC 27002:2020, Công nghệ thông tin - Các kỹ thuật an toàn - Quy tắc thực hành quản lý an toàn thông tin",
    "TCVN 13457-1:2022, An toàn thông tin - Quản lý rủi ro an toàn thông tin - Phần 1: Yêu cầu chung",
]

# (number, Vietnamese term, English term or None, definition)
TERMS = [
    ("An ninh mạng", "Cybersecurity", "Sự bảo đảm hoạt động trên không gian mạng không gây phương hại đến an ninh quốc gia, trật tự, an toàn xã hội, quyền và lợi ích hợp pháp của cơ quan, tổ chức, cá nhân."),
    ("Hệ thống thông tin", "Information system", "Tập hợp phần cứng, phần mềm, cơ sở dữ liệu và quy trình được thiết lập để thu thập, xử lý, lưu trữ, truyền và khai thác thông tin."),
    ("Cấp độ hệ thống thông tin", "Information system level", "Mức độ quan trọng của hệ thống thông tin, xác định theo tác động khi hệ thống bị xâm phạm, từ cấp độ 1 đến cấp độ 5."),
    ("Chủ quản hệ thống thông tin", "Information system owner", "Cơ quan, tổ chức có thẩm quyền quản lý trực tiếp đối với hệ thống thông tin."),
    ("Đơn vị vận hành hệ thống thông tin", "Information system operator", "Cơ quan, tổ chức được chủ quản giao vận hành hệ thống thông tin."),
    ("Tài sản", "Asset", "Thành phần có giá trị đối với tổ chức, gồm tài sản phần cứng, phần mềm, thông tin và dịch vụ."),
    ("Tài sản phần cứng", "Hardware asset", "Thiết bị vật lý tham gia vào hệ thống thông tin như máy chủ, thiết bị mạng, thiết bị lưu trữ và thiết bị đầu cuối."),
    ("Tài sản phần mềm", "Software asset", "Hệ điều hành, phần mềm hệ thống, phần mềm ứng dụng, thư viện và công cụ được cài đặt trong hệ thống thông tin."),
    ("Tài sản thông tin", "Information asset", "Dữ liệu, tài liệu và cơ sở dữ liệu được hệ thống thông tin thu thập, xử lý hoặc lưu trữ."),
    ("Rủi ro an ninh mạng", "Cybersecurity risk", "Khả năng một mối đe dọa khai thác điểm yếu của tài sản gây ra tác động bất lợi cho hệ thống thông tin."),
    ("Quản lý rủi ro", "Risk management", "Các hoạt động phối hợp để nhận diện, phân tích, đánh giá, xử lý và theo dõi rủi ro."),
    ("Lỗ hổng bảo mật", "Vulnerability", "Điểm yếu của phần cứng, phần mềm, cấu hình hoặc quy trình có thể bị khai thác để gây hại cho hệ thống thông tin."),
    ("Bản vá", "Patch", "Bản cập nhật của nhà sản xuất nhằm khắc phục lỗi hoặc lỗ hổng bảo mật của phần cứng, phần mềm."),
    ("Mã độc", "Malware", "Phần mềm hoặc đoạn mã được tạo ra để gây hại, thu thập trái phép thông tin hoặc chiếm quyền điều khiển hệ thống."),
    ("Nhật ký an ninh mạng", "Security log", "Bản ghi các sự kiện liên quan đến an ninh mạng phát sinh trong quá trình hoạt động của hệ thống thông tin."),
    ("Sự cố an ninh mạng", "Cybersecurity incident", "Sự kiện gây ảnh hưởng hoặc có nguy cơ ảnh hưởng đến tính bí mật, toàn vẹn, sẵn sàng của hệ thống thông tin."),
    ("Ứng phó sự cố", "Incident response", "Các hoạt động phát hiện, ngăn chặn, xử lý, khắc phục hậu quả và rút kinh nghiệm sau sự cố an ninh mạng."),
    ("Tài khoản người dùng", "User account", "Định danh được cấp cho một người hoặc một tiến trình để truy cập hệ thống thông tin."),
    ("Tài khoản quản trị", "Administrative account", "Tài khoản có quyền thay đổi cấu hình, cấp quyền hoặc quản lý tài nguyên của hệ thống thông tin."),
    ("Xác thực đa yếu tố", "Multi-factor authentication", "Phương thức xác thực sử dụng từ hai yếu tố khác loại trở lên, như thông tin người dùng biết, vật người dùng có hoặc đặc điểm sinh trắc."),
    ("Quyền tối thiểu", "Least privilege", "Nguyên tắc chỉ cấp cho tài khoản những quyền cần thiết để thực hiện nhiệm vụ được giao."),
    ("Phân tách nhiệm vụ", "Segregation of duties", "Nguyên tắc phân chia các nhiệm vụ quan trọng cho nhiều người để không một người nào tự thực hiện trọn vẹn một thao tác rủi ro."),
    ("Cấu hình an toàn", "Secure configuration", "Tập hợp thiết lập của thiết bị, phần mềm nhằm giảm thiểu bề mặt tấn công và bảo đảm hoạt động an toàn."),
    ("Sao lưu", "Backup", "Việc tạo bản sao dữ liệu, cấu hình để khôi phục khi dữ liệu gốc bị mất, hỏng hoặc bị thay đổi trái phép."),
    ("Khôi phục", "Recovery", "Việc đưa dữ liệu, hệ thống trở lại trạng thái hoạt động bình thường từ bản sao lưu hoặc phương án dự phòng."),
    ("Vùng mạng", "Network zone", "Phân đoạn mạng gồm các thành phần có cùng mục đích sử dụng và cùng yêu cầu bảo vệ."),
    ("Vùng mạng trung gian", "Demilitarized zone", "Vùng mạng đặt giữa mạng nội bộ và mạng bên ngoài để cung cấp dịch vụ ra bên ngoài."),
    ("Truy cập từ xa", "Remote access", "Việc truy cập vào hệ thống thông tin từ bên ngoài mạng nội bộ thông qua mạng công cộng."),
    ("Sơ đồ kiến trúc mạng", "Network architecture diagram", "Tài liệu mô tả các vùng mạng, thiết bị, kết nối và luồng dữ liệu chính của hệ thống thông tin."),
    ("Nhà cung cấp", "Supplier", "Tổ chức, cá nhân cung cấp sản phẩm, dịch vụ cho việc xây dựng, vận hành hệ thống thông tin."),
    ("Kiểm thử xâm nhập", "Penetration testing", "Hoạt động mô phỏng tấn công có kiểm soát nhằm phát hiện và đánh giá khả năng khai thác lỗ hổng."),
    ("Giám sát an ninh mạng", "Security monitoring", "Hoạt động thu thập, phân tích liên tục dữ liệu của hệ thống để phát hiện sớm dấu hiệu tấn công, xâm nhập."),
    ("Mã hóa", "Encryption", "Việc biến đổi dữ liệu bằng thuật toán mật mã để chỉ người có khóa giải mã mới đọc được."),
    ("Khóa mã", "Cryptographic key", "Giá trị bí mật dùng trong thuật toán mật mã để mã hóa, giải mã hoặc ký số."),
    ("Nền tảng đám mây", "Cloud platform", "Tập hợp hạ tầng, phần mềm cung cấp tài nguyên tính toán, lưu trữ, mạng theo yêu cầu cho bên sử dụng."),
    ("Tài nguyên ảo", "Virtual resource", "Máy ảo, ổ đĩa ảo, mạng ảo và tài nguyên khác do nền tảng ảo hóa cấp phát."),
    ("Ảnh máy ảo", "Virtual machine image", "Tệp mẫu chứa hệ điều hành và phần mềm dùng để khởi tạo máy ảo."),
    ("Phát triển ứng dụng an toàn", "Secure development", "Việc tích hợp yêu cầu và biện pháp an ninh mạng vào mọi giai đoạn của vòng đời phát triển ứng dụng."),
    ("Đánh giá sự phù hợp", "Conformity assessment", "Hoạt động xác định hệ thống thông tin đáp ứng các yêu cầu của tiêu chuẩn do tổ chức có thẩm quyền thực hiện."),
    ("Tự đánh giá", None, "Hoạt động do chủ quản hoặc đơn vị vận hành tự thực hiện để xác định mức độ đáp ứng yêu cầu, không thay thế đánh giá sự phù hợp."),
    ("Phương án tương đương", "Equivalent measure", "Biện pháp khác với biện pháp được nêu nhưng đạt được mục tiêu bảo vệ tương đương và được chủ quản phê duyệt."),
    ("Nguồn thời gian tin cậy", "Trusted time source", "Máy chủ hoặc thiết bị cung cấp thời gian chuẩn để đồng bộ thời gian cho các thành phần của hệ thống."),
    ("An toàn vật lý", "Physical security", "Biện pháp bảo vệ địa điểm, thiết bị và hạ tầng kỹ thuật khỏi truy cập trái phép, thiên tai và sự cố môi trường."),
]

# (abbreviation, Vietnamese expansion, English expansion or None)
ABBREVIATIONS = [
    ("ACL", "Danh sách kiểm soát truy cập", "Access Control List"),
    ("API", "Giao diện lập trình ứng dụng", "Application Programming Interface"),
    ("ATTT", "An toàn thông tin", None),
    ("CSDL", "Cơ sở dữ liệu", "Database"),
    ("DDoS", "Tấn công từ chối dịch vụ phân tán", "Distributed Denial of Service"),
    ("DKIM", "Chữ ký khóa miền cho thư điện tử", "DomainKeys Identified Mail"),
    ("DLP", "Phòng chống thất thoát dữ liệu", "Data Loss Prevention"),
    ("DMARC", "Xác thực, báo cáo và tuân thủ thư theo tên miền", "Domain-based Message Authentication, Reporting and Conformance"),
    ("DMZ", "Vùng mạng trung gian", "Demilitarized Zone"),
    ("DNS", "Hệ thống phân giải tên miền", "Domain Name System"),
    ("EDR", "Phát hiện và phản ứng trên thiết bị đầu cuối", "Endpoint Detection and Response"),
    ("HSM", "Thiết bị an toàn phần cứng quản lý khóa", "Hardware Security Module"),
    ("HTTT", "Hệ thống thông tin", "Information System"),
    ("IDS", "Hệ thống phát hiện xâm nhập", "Intrusion Detection System"),
    ("IPS", "Hệ thống ngăn chặn xâm nhập", "Intrusion Prevention System"),
    ("MFA", "Xác thực đa yếu tố", "Multi-Factor Authentication"),
    ("NAC", "Kiểm soát truy cập mạng", "Network Access Control"),
    ("NTP", "Giao thức đồng bộ thời gian mạng", "Network Time Protocol"),
    ("RPO", "Điểm khôi phục mục tiêu", "Recovery Point Objective"),
    ("RTO", "Thời gian khôi phục mục tiêu", "Recovery Time Objective"),
    ("SIEM", "Hệ thống quản lý thông tin và sự kiện an ninh", "Security Information and Event Management"),
    ("SOC", "Trung tâm điều hành an ninh mạng", "Security Operations Center"),
    ("SPF", "Khung chính sách người gửi thư", "Sender Policy Framework"),
    ("SSH", "Giao thức vỏ bảo mật", "Secure Shell"),
    ("TLS", "Giao thức bảo mật tầng giao vận", "Transport Layer Security"),
    ("TTDL", "Trung tâm dữ liệu", "Data Center"),
    ("VPN", "Mạng riêng ảo", "Virtual Private Network"),
    ("WAF", "Tường lửa ứng dụng web", "Web Application Firewall"),
    ("XDR", "Phát hiện và phản ứng mở rộng", "Extended Detection and Response"),
]

# Per-level values the requirement texts use.
LEVEL_VALUES = {
    1: {"review": "ít nhất 01 lần/năm", "retention": "theo nhu cầu của chủ quản", "keep": "01 bản"},
    2: {"review": "ít nhất 01 lần/năm", "retention": "tối thiểu 01 tháng", "keep": "01 bản"},
    3: {"review": "ít nhất 06 tháng/lần", "retention": "tối thiểu 03 tháng", "keep": "02 bản, trong đó 01 bản lưu tách biệt"},
    4: {"review": "ít nhất 03 tháng/lần", "retention": "tối thiểu 06 tháng", "keep": "03 bản, trong đó 01 bản lưu ngoài địa điểm"},
    5: {"review": "ít nhất 01 tháng/lần", "retention": "tối thiểu 12 tháng", "keep": "03 bản, trong đó 01 bản bất biến lưu ngoài địa điểm"},
}

LEVEL_SECTION = {1: "3", 2: "4", 3: "5", 4: "6", 5: "7"}
LEVEL_TITLE = "Yêu cầu cơ bản đối với hệ thống thông tin cấp độ {level}"

ALL = (1, 2, 3, 4, 5)
FROM2 = (2, 3, 4, 5)
FROM3 = (3, 4, 5)
FROM4 = (4, 5)
ONLY5 = (5,)


class R:
    def __init__(self, title, levels, text, extra=None, titles=None):
        self.title = title
        self.levels = levels
        self.text = text
        self.extra = extra or {}
        self.titles = titles or {}


class D:
    """A domain: key, heading, its number inside each level's section, overview, requirements.

    `no_requirements` holds, for levels where the domain has no requirements, the domain's own text."""

    def __init__(self, key, title, numbers, overview, reqs, no_requirements=None):
        self.key = key
        self.title = title
        self.numbers = numbers
        self.overview = overview
        self.reqs = reqs
        self.no_requirements = no_requirements or {}


DOMAINS = [
    D("risk", "Quản lý rủi ro an ninh mạng", {1: 1, 2: 1, 3: 1, 4: 1, 5: 1},
      "Hệ thống thông tin cấp độ {level} phải được quản lý rủi ro an ninh mạng theo quy trình thống nhất, từ nhận diện đến xử lý và theo dõi rủi ro.",
      [
          R("Xây dựng và ban hành quy định, quy trình quản lý rủi ro an ninh mạng", FROM3,
            "Chủ quản hệ thống thông tin phải ban hành quy định, quy trình quản lý rủi ro an ninh mạng, trong đó xác định vai trò, trách nhiệm, phương pháp và tiêu chí chấp nhận rủi ro. Quy định phải được rà soát {review}."),
          R("Xác định phạm vi và danh mục tài sản cần đánh giá rủi ro", FROM3,
            "Phạm vi đánh giá rủi ro phải bao gồm toàn bộ tài sản phần cứng, phần mềm, thông tin và dịch vụ của hệ thống; danh mục tài sản dùng cho đánh giá phải thống nhất với danh mục tài sản đang được quản lý."),
          R("Nhận diện và phân tích rủi ro an ninh mạng", FROM3,
            "Đơn vị vận hành phải nhận diện các mối đe dọa, điểm yếu đối với từng nhóm tài sản và phân tích khả năng xảy ra, mức độ tác động của từng rủi ro.",
            extra={4: "Việc nhận diện phải sử dụng thông tin về mối đe dọa cập nhật từ nguồn tin cậy."}),
          R("Đánh giá và xếp hạng mức độ rủi ro", FROM3,
            "Rủi ro phải được xếp hạng theo tiêu chí đã ban hành; rủi ro vượt ngưỡng chấp nhận phải được báo cáo chủ quản hệ thống thông tin."),
          R("Xử lý rủi ro và theo dõi rủi ro còn lại", FROM3,
            "Mỗi rủi ro vượt ngưỡng phải có phương án xử lý, người chịu trách nhiệm và thời hạn; rủi ro còn lại sau xử lý phải được chủ quản chấp thuận bằng văn bản."),
          R("Rà soát, đánh giá lại rủi ro khi hệ thống thay đổi", FROM3,
            "Rủi ro phải được đánh giá lại {review} và mỗi khi hệ thống có thay đổi về kiến trúc, công nghệ hoặc phạm vi cung cấp dịch vụ."),
      ],
      no_requirements={
          1: "Khuyến khích chủ quản hệ thống thông tin cấp độ 1 nhận diện các rủi ro an ninh mạng chính và có biện pháp xử lý phù hợp; tiêu chuẩn không quy định yêu cầu bắt buộc về quản lý rủi ro ở cấp độ này.",
          2: "Khuyến khích chủ quản hệ thống thông tin cấp độ 2 định kỳ nhận diện, đánh giá rủi ro an ninh mạng và ghi nhận biện pháp xử lý; tiêu chuẩn không quy định yêu cầu bắt buộc về quản lý rủi ro ở cấp độ này.",
      }),
    D("hw", "Quản lý tài sản phần cứng", {1: 2, 2: 2, 3: 2, 4: 2, 5: 2},
      "Mọi tài sản phần cứng của hệ thống thông tin cấp độ {level} phải được kiểm kê, theo dõi và xử lý khi không được cấp phép.",
      [
          R("Thiết lập và duy trì hệ thống quản lý danh mục tài sản", ALL,
            "Đơn vị vận hành phải thiết lập và duy trì danh mục tài sản phần cứng gồm tên, chủng loại, vị trí, địa chỉ mạng, người chịu trách nhiệm và trạng thái sử dụng. Danh mục phải được cập nhật khi có thay đổi và rà soát {review}.",
            extra={3: "Danh mục phải bao gồm cả tài nguyên ảo do nền tảng ảo hóa cấp phát."}),
          R("Xử lý tài sản phần cứng không được cấp phép", ALL,
            "Thiết bị không có trong danh mục được phép phải bị ngắt kết nối khỏi hệ thống hoặc được đưa vào danh mục sau khi phê duyệt."),
          R("Quản lý vòng đời và thanh lý tài sản phần cứng", FROM2,
            "Tài sản phần cứng phải được theo dõi từ khi tiếp nhận đến khi thanh lý; trước khi thanh lý, dữ liệu trên thiết bị phải được xóa an toàn."),
          R("Sử dụng công cụ phát hiện tài sản phần cứng tự động", FROM3,
            "Đơn vị vận hành phải sử dụng công cụ tự động phát hiện thiết bị kết nối vào mạng và đối chiếu với danh mục tài sản."),
          R("Kiểm soát thiết bị lưu trữ di động", FROM4,
            "Thiết bị lưu trữ di động chỉ được kết nối vào hệ thống khi đã được đăng ký và kiểm tra mã độc."),
      ]),
    D("sw", "Quản lý tài sản phần mềm", {1: 3, 2: 3, 3: 3, 4: 3, 5: 3},
      "Phần mềm sử dụng trong hệ thống thông tin cấp độ {level} phải được kiểm kê và kiểm soát việc cài đặt, cập nhật.",
      [
          R("Thiết lập và duy trì hệ thống quản lý danh mục tài sản", ALL,
            "Đơn vị vận hành phải thiết lập và duy trì danh mục tài sản phần mềm gồm tên, phiên bản, nhà sản xuất, máy cài đặt và thời hạn hỗ trợ. Danh mục phải được rà soát {review}."),
          R("Quản lý việc cài đặt, cập nhật và gỡ bỏ phần mềm", ALL,
            "Việc cài đặt, cập nhật, gỡ bỏ phần mềm chỉ được thực hiện bởi người được phân công và phải được ghi nhận vào danh mục tài sản phần mềm."),
          R("Sử dụng phần mềm có bản quyền, có nguồn gốc rõ ràng", (2,),
            "Phần mềm cài đặt trong hệ thống phải có bản quyền hoặc giấy phép sử dụng hợp lệ và được tải về từ nguồn chính thức."),
          R("Thiết lập và duy trì danh sách các tài sản phần mềm được phép", FROM3,
            "Đơn vị vận hành phải lập danh sách phần mềm được phép cài đặt, sử dụng; phần mềm ngoài danh sách phải được gỡ bỏ hoặc bổ sung vào danh sách sau khi đánh giá và phê duyệt.",
            extra={4: "Hệ thống phải có biện pháp kỹ thuật ngăn chặn cài đặt, thực thi phần mềm không có trong danh sách."},
            titles={4: "Thiết lập và duy trì danh sách các tài sản phần mềm được phép cài đặt, sử dụng và ngăn chặn thực thi phần mềm không có trong danh sách",
                    5: "Thiết lập và duy trì danh sách các tài sản phần mềm được phép cài đặt, sử dụng và ngăn chặn thực thi phần mềm không có trong danh sách"}),
          R("Kiểm soát thư viện, tệp thực thi và tập lệnh được phép chạy", FROM4,
            "Chỉ thư viện, tệp thực thi và tập lệnh đã được ký số hoặc có trong danh sách được phép mới được chạy trên máy chủ vận hành."),
      ]),
    D("info", "Quản lý tài sản thông tin", {1: 4, 2: 4, 3: 4, 4: 4, 5: 4},
      "Thông tin do hệ thống thông tin cấp độ {level} xử lý phải được kiểm kê, phân loại và bảo vệ theo mức độ quan trọng.",
      [
          R("Thiết lập và duy trì danh mục tài sản thông tin", ALL,
            "Đơn vị vận hành phải lập danh mục tài sản thông tin, xác định chủ sở hữu, nơi lưu trữ và mức độ quan trọng của từng loại thông tin; danh mục được rà soát {review}."),
          R("Phân loại thông tin theo mức độ quan trọng", ALL,
            "Thông tin phải được phân loại tối thiểu thành thông tin công khai, thông tin nội bộ và thông tin quan trọng; biện pháp bảo vệ áp dụng theo loại thông tin."),
          R("Quản lý quyền truy cập vào tài sản thông tin", ALL,
            "Quyền truy cập thông tin quan trọng chỉ được cấp cho người có nhu cầu công việc và được chủ sở hữu thông tin phê duyệt."),
          R("Mã hóa dữ liệu quan trọng khi lưu trữ và truyền đi", ALL,
            "Dữ liệu quan trọng phải được mã hóa khi truyền qua mạng công cộng và khi lưu trữ trên phương tiện có nguy cơ bị mất, bị đánh cắp.",
            extra={4: "Ở cấp độ {level}, mọi dữ liệu lưu trữ của hệ thống phải được mã hóa bằng thuật toán trong danh mục được phép."}),
          R("Xử lý an toàn dữ liệu khi thanh lý, tiêu hủy phương tiện lưu trữ", FROM3,
            "Phương tiện lưu trữ trước khi thanh lý, tái sử dụng phải được xóa dữ liệu bằng phương pháp không thể khôi phục hoặc tiêu hủy vật lý."),
          R("Quản lý khóa mã và chứng thư số", FROM3,
            "Khóa mã phải được tạo, lưu trữ, phân phối, thay thế và hủy theo quy trình; khóa bí mật không được lưu cùng dữ liệu đã mã hóa.",
            extra={4: "Khóa mã của dữ liệu quan trọng phải được lưu trong thiết bị HSM hoặc dịch vụ quản lý khóa tương đương."}),
          R("Phòng chống thất thoát dữ liệu", FROM3,
            "Đơn vị vận hành phải có biện pháp phát hiện, ngăn chặn việc sao chép, truyền trái phép thông tin quan trọng ra ngoài hệ thống."),
          R("Ghi nhật ký truy cập dữ liệu nhạy cảm", FROM4,
            "Mọi truy cập vào dữ liệu nhạy cảm phải được ghi nhật ký gồm tài khoản, thời điểm, dữ liệu được truy cập và hành vi thực hiện."),
          R("Tách biệt dữ liệu của môi trường phát triển, kiểm thử và vận hành", FROM4,
            "Dữ liệu vận hành không được sử dụng trong môi trường phát triển, kiểm thử khi chưa được che giấu hoặc làm mất tính định danh."),
          R("Sao chép, chia sẻ dữ liệu ra bên ngoài có phê duyệt", FROM4,
            "Việc chia sẻ dữ liệu quan trọng cho tổ chức bên ngoài phải được chủ quản phê duyệt và ghi nhận mục đích, phạm vi, thời hạn."),
      ]),
    D("config", "Cấu hình an toàn cho phần cứng và phần mềm", {1: 5, 2: 5, 3: 5, 4: 5, 5: 5},
      "Thiết bị, máy chủ và phần mềm của hệ thống thông tin cấp độ {level} phải được cấu hình an toàn trước khi đưa vào vận hành và duy trì trong suốt quá trình sử dụng.",
      [
          R("Thiết lập và duy trì quy định, quy trình cấu hình an toàn", ALL,
            "Đơn vị vận hành phải ban hành quy định, quy trình cấu hình an toàn cho thiết bị, hệ điều hành, cơ sở dữ liệu và ứng dụng, trong đó yêu cầu sử dụng giao thức kết nối an toàn, tắt dịch vụ không cần thiết và cấu hình tăng cường bảo mật trước khi đưa vào vận hành."),
          R("Thay đổi mật khẩu, tài khoản mặc định của nhà sản xuất", ALL,
            "Mật khẩu, tài khoản mặc định của thiết bị và phần mềm phải được thay đổi hoặc vô hiệu hóa trước khi kết nối vào hệ thống."),
          R("Thiết lập cấu hình tăng cường bảo mật cơ sở cho từng loại thiết bị, hệ điều hành, cơ sở dữ liệu và ứng dụng trước khi đưa vào vận hành", FROM4,
            "Mỗi loại thiết bị, hệ điều hành, cơ sở dữ liệu và ứng dụng phải có cấu hình cơ sở được phê duyệt; thành phần mới chỉ được đưa vào vận hành khi đã áp dụng cấu hình cơ sở."),
          R("Quản lý thay đổi cấu hình có phê duyệt", FROM4,
            "Mọi thay đổi cấu hình phải được đề xuất, đánh giá tác động, phê duyệt và ghi nhận; cấu hình trước thay đổi phải được lưu để quay lui."),
          R("Tắt dịch vụ, cổng và tính năng không sử dụng", FROM4,
            "Dịch vụ, cổng mạng và tính năng không phục vụ nghiệp vụ phải được tắt hoặc gỡ bỏ."),
          R("Kiểm tra định kỳ sự tuân thủ cấu hình an toàn", FROM4,
            "Cấu hình thực tế phải được đối chiếu với cấu hình cơ sở {review} bằng công cụ tự động; sai lệch phải được khắc phục."),
      ]),
    D("account", "Quản lý tài khoản và quyền truy cập tài khoản của người dùng", {1: 6, 2: 6, 3: 6, 4: 6, 5: 6},
      "Tài khoản và quyền truy cập của người dùng hệ thống thông tin cấp độ {level} phải được cấp, sử dụng, rà soát và thu hồi theo quy định.",
      [
          R("Thiết lập và duy trì hệ thống quản lý tài khoản", ALL,
            "Đơn vị vận hành phải duy trì danh sách mọi tài khoản quản trị, tác nghiệp và kỹ thuật cùng người sở hữu, quyền được cấp và trạng thái; danh sách được rà soát {review}."),
          R("Xây dựng và tuân thủ quy định quản lý tài khoản", ALL,
            "Quy định quản lý tài khoản phải quy định việc cấp, thay đổi, thu hồi tài khoản; tài khoản quản trị, tác nghiệp và kỹ thuật được quản lý tách biệt; tài khoản không hoạt động quá thời hạn quy định phải bị vô hiệu hóa."),
          R("Xây dựng và tuân thủ quy định quản lý truy cập", ALL,
            "Quyền truy cập được cấp theo nguyên tắc quyền tối thiểu và phân tách nhiệm vụ; truy cập từ bên ngoài và truy cập bằng tài khoản có quyền quản trị phải sử dụng xác thực đa yếu tố.",
            extra={4: "Ở cấp độ {level}, yếu tố xác thực thứ hai của tài khoản quản trị phải dựa trên thiết bị phần cứng."}),
          R("Quản lý mật khẩu và phương thức xác thực", ALL,
            "Mật khẩu phải có độ dài tối thiểu 8 ký tự, kết hợp nhiều loại ký tự và được thay đổi khi có nghi ngờ lộ lọt; hệ thống phải khóa tài khoản sau nhiều lần đăng nhập sai liên tiếp."),
          R("Quản lý tập trung tài khoản và quyền truy cập", FROM4,
            "Tài khoản và quyền truy cập phải được quản lý tập trung; việc cấp quyền đặc biệt phải có thời hạn và được ghi nhật ký."),
      ]),
    D("vuln", "Quản lý lỗ hổng bảo mật", {1: 7, 2: 7, 3: 7, 4: 7, 5: 7},
      "Lỗ hổng bảo mật của hệ thống thông tin cấp độ {level} phải được phát hiện, đánh giá và khắc phục kịp thời.",
      [
          R("Có quy trình quản lý lỗ hổng bảo mật", ALL,
            "Đơn vị vận hành phải có quy trình rà quét, đánh giá mức độ nghiêm trọng và khắc phục lỗ hổng bảo mật; việc rà quét được thực hiện {review} và khi có cảnh báo lỗ hổng nghiêm trọng."),
          R("Có quy trình quản lý bản vá, cập nhật phần mềm", ALL,
            "Bản vá bảo mật phải được đánh giá, thử nghiệm và cài đặt theo thời hạn tương ứng với mức độ nghiêm trọng của lỗ hổng.",
            extra={3: "Bản vá phải được quản lý tập trung."}),
      ]),
    D("log", "Quản lý nhật ký an ninh mạng", {1: 8, 2: 8, 3: 8, 4: 8, 5: 8},
      "Nhật ký an ninh mạng của hệ thống thông tin cấp độ {level} phải được thu thập, lưu trữ và bảo vệ để phục vụ điều tra, xử lý sự cố.",
      [
          R("Thu thập, lưu trữ nhật ký an ninh mạng", ALL,
            "Hệ thống phải ghi nhật ký truy cập tối thiểu gồm địa chỉ nguồn, địa chỉ đích, tài khoản, thời điểm và hành vi; thời gian của các thành phần phải được đồng bộ với máy chủ thời gian. Nhật ký được lưu {retention}.",
            extra={3: "Nhật ký phải được lưu trữ và quản lý tập trung bằng SIEM hoặc phương án tương đương."}),
          R("Bảo vệ nhật ký khỏi sửa đổi, xóa bỏ trái phép", FROM4,
            "Nhật ký phải được bảo vệ để không bị sửa đổi, xóa bỏ; quyền truy cập nhật ký được kiểm soát và nhật ký được lưu trên hệ thống riêng biệt với hệ thống phát sinh nhật ký."),
          R("Phân tích và rà soát nhật ký định kỳ", FROM4,
            "Nhật ký phải được phân tích, rà soát {review} để phát hiện hành vi bất thường; kết quả rà soát được ghi nhận."),
      ]),
    D("web", "Bảo vệ cho trình duyệt web, dịch vụ thư điện tử", {1: 9, 2: 9, 3: 9, 4: 9, 5: 9},
      "Trình duyệt web và dịch vụ thư điện tử sử dụng trong hệ thống thông tin cấp độ {level} phải được bảo vệ trước mã độc và lừa đảo.",
      [
          R("Sử dụng trình duyệt web và phần mềm thư điện tử được hỗ trợ", ALL,
            "Chỉ sử dụng trình duyệt web và phần mềm thư điện tử còn được nhà sản xuất hỗ trợ, được cập nhật phiên bản mới nhất."),
          R("Lọc thư rác, thư độc hại và liên kết độc hại", ALL,
            "Dịch vụ thư điện tử phải có giải pháp lọc thư rác, thư chứa mã độc và liên kết độc hại."),
          R("Lọc truy cập web theo danh mục và uy tín tên miền", FROM4,
            "Truy cập web từ hệ thống phải được lọc theo danh mục và uy tín tên miền; tên miền độc hại đã biết phải bị chặn."),
          R("Xác thực tên miền gửi thư (SPF, DKIM, DMARC)", FROM4,
            "Tên miền thư điện tử của tổ chức phải công bố bản ghi SPF, ký DKIM và áp dụng chính sách DMARC."),
          R("Hạn chế tiện ích, phần mở rộng của trình duyệt", FROM4,
            "Chỉ tiện ích, phần mở rộng trong danh sách được phép mới được cài đặt vào trình duyệt."),
          R("Chặn tệp đính kèm có định dạng nguy hiểm", FROM4,
            "Thư điện tử có tệp đính kèm thuộc định dạng có khả năng thực thi phải bị chặn hoặc cách ly."),
          R("Cách ly và phân tích tệp đính kèm trong môi trường thử", ONLY5,
            "Tệp đính kèm chưa xác định phải được mở và phân tích trong môi trường cách ly trước khi chuyển tới người nhận."),
      ]),
    D("malware", "Phòng chống phần mềm độc hại", {1: 10, 2: 10, 3: 10, 4: 10, 5: 10},
      "Máy chủ và thiết bị đầu cuối của hệ thống thông tin cấp độ {level} phải được bảo vệ trước phần mềm độc hại.",
      [
          R("Triển khai và duy trì phần mềm, giải pháp phòng chống mã độc", ALL,
            "Máy chủ và thiết bị đầu cuối phải được cài đặt phần mềm phòng chống mã độc có chức năng bảo vệ thời gian thực."),
          R("Cập nhật tự động mẫu nhận diện mã độc", ALL,
            "Phần mềm phòng chống mã độc phải tự động cập nhật mẫu nhận diện và quét định kỳ."),
          R("Quản lý tập trung giải pháp phòng chống mã độc", FROM3,
            "Giải pháp phòng chống mã độc phải được quản lý tập trung để theo dõi trạng thái cài đặt, cập nhật và cảnh báo."),
          R("Kiểm soát thiết bị lưu trữ ngoài và tính năng tự động chạy", FROM3,
            "Tính năng tự động chạy phải bị tắt; thiết bị lưu trữ ngoài phải được quét mã độc khi kết nối."),
          R("Phát hiện và phản ứng trên thiết bị đầu cuối (EDR)", FROM4,
            "Máy chủ và thiết bị đầu cuối quan trọng phải có giải pháp EDR hoặc tương đương để phát hiện, ngăn chặn hành vi độc hại."),
      ]),
    D("backup", "Sao lưu và khôi phục dữ liệu", {1: 11, 2: 11, 3: 11, 4: 11, 5: 11},
      "Dữ liệu và cấu hình quan trọng của hệ thống thông tin cấp độ {level} phải được sao lưu và có khả năng khôi phục khi cần.",
      [
          R("Xây dựng và tuân thủ quy định sao lưu", ALL,
            "Quy định sao lưu phải xác định danh sách dữ liệu cần sao lưu, tần suất, thời gian lưu giữ và trách nhiệm; dữ liệu phải được sao lưu trước khi thay đổi lớn; bản sao lưu được khôi phục thử {review}. Số bản sao lưu tối thiểu: {keep}."),
          R("Thực hiện sao lưu dữ liệu tự động", ALL,
            "Việc sao lưu phải được thực hiện tự động theo danh sách và tần suất đã quy định; kết quả sao lưu được theo dõi."),
          R("Thiết lập và duy trì hạ tầng lưu trữ tách biệt", FROM2,
            "Bản sao lưu phải được lưu trên hạ tầng lưu trữ tách biệt với môi trường vận hành."),
          R("Kiểm tra khả năng khôi phục dữ liệu", ALL,
            "Đơn vị vận hành phải kiểm tra khả năng khôi phục dữ liệu từ bản sao lưu và ghi nhận thời gian khôi phục thực tế."),
          R("Bảo vệ bản sao lưu bằng mã hóa và kiểm soát truy cập", FROM4,
            "Bản sao lưu phải được mã hóa và chỉ người được phân công mới được truy cập.",
            extra={5: "Ít nhất một bản sao lưu phải ở dạng bất biến."}),
      ]),
    D("network", "Quản lý hạ tầng mạng", {1: 12, 2: 12, 3: 12, 4: 12, 5: 12},
      "Hạ tầng mạng của hệ thống thông tin cấp độ {level} phải được thiết kế, phân vùng và kiểm soát truy cập an toàn.",
      [
          R("Thiết lập, duy trì các sơ đồ kiến trúc mạng và luồng dữ liệu", ALL,
            "Đơn vị vận hành phải lập, duy trì sơ đồ kiến trúc mạng thể hiện các vùng mạng, thiết bị và kết nối; kiến trúc mạng được thiết kế an toàn theo nguyên tắc phân vùng mạng; sơ đồ được cập nhật khi có thay đổi."),
          R("Quản lý an toàn cơ sở hạ tầng mạng", ALL,
            "Hạ tầng mạng phải được chia tách vùng theo đối tượng, mục đích sử dụng, tối thiểu gồm vùng biên, vùng mạng trung gian (DMZ), vùng máy chủ, vùng cơ sở dữ liệu và vùng quản trị; thực hiện quản lý thay đổi đối với hạ tầng mạng; hệ thống được giám sát tập trung và kiểm tra hiệu năng định kỳ.",
            extra={3: "Đơn vị vận hành phải thực hiện các nội dung sau: a) mỗi vùng mạng có chính sách kết nối riêng, lưu lượng giữa các vùng chỉ đi qua thiết bị kiểm soát đã được cấu hình theo nguyên tắc mặc định từ chối; b) vùng quản trị chỉ kết nối được từ các máy trạm quản trị đã được đăng ký, không kết nối trực tiếp ra Internet; c) mọi thay đổi đối với thiết bị mạng, quy tắc tường lửa và bảng định tuyến phải có đề xuất, đánh giá tác động, phê duyệt của người có thẩm quyền, được thực hiện trong thời gian đã thông báo và được ghi nhật ký; d) cấu hình của thiết bị mạng được sao lưu sau mỗi thay đổi và lưu giữ phiên bản trước để quay lui; đ) mức sử dụng tài nguyên (CPU, RAM, băng thông) của thiết bị mạng và máy chủ được theo dõi, cảnh báo khi vượt ngưỡng; e) kết quả kiểm tra hiệu năng được ghi nhận và rà soát {review}.",
                   5: "Ở cấp độ {level}, thiết bị mạng tại vùng biên và vùng lõi phải được triển khai dự phòng, bảo đảm hệ thống tiếp tục hoạt động khi một thiết bị gặp sự cố."}),
          R("Sử dụng các giao thức truyền thông và quản trị mạng an toàn", ALL,
            "Chỉ sử dụng các giao thức truyền thông và quản trị có mã hóa, xác thực; giao thức không an toàn phải bị tắt."),
          R("Xác thực thiết bị kết nối vào mạng nội bộ", ONLY5,
            "Thiết bị chỉ được kết nối vào mạng nội bộ sau khi được xác thực bằng giải pháp kiểm soát truy cập mạng (NAC) hoặc tương đương."),
          R("Kiểm soát truy cập mạng", ALL,
            "Hệ thống phải chặn mọi truy cập không được phép; truy cập từ bên ngoài vào hệ thống và giữa các vùng mạng được kiểm soát theo từng dịch vụ, ứng dụng cụ thể; quản trị từ xa chỉ được thực hiện qua kết nối mạng an toàn.",
            extra={3: "Chính sách kiểm soát truy cập phải bảo đảm: a) chỉ mở các cổng, giao thức cần thiết cho dịch vụ đã được phê duyệt, với nguồn truy cập giới hạn hẹp nhất có thể; b) cổng quản trị và cổng cơ sở dữ liệu không được mở trực tiếp ra Internet; c) quy tắc cho phép có thời hạn được tự động thu hồi khi hết hạn; d) danh sách quy tắc được rà soát {review} để loại bỏ quy tắc không còn sử dụng hoặc quá rộng; đ) mọi truy cập bị từ chối được ghi nhật ký để phục vụ phân tích."}),
          R("Xây dựng và áp dụng chính sách quản lý truy cập từ xa", FROM4,
            "Chính sách truy cập từ xa phải giới hạn dải địa chỉ được phép quản trị từ xa, sử dụng mạng riêng ảo (VPN) có xác thực đa yếu tố và ghi nhật ký mọi phiên truy cập."),
          R("Kiểm thử và nghiệm thu hệ thống trước khi đưa vào vận hành", ALL,
            "Hệ thống và thay đổi lớn của hệ thống phải được kiểm thử, nghiệm thu theo kế hoạch và được phê duyệt trước khi đưa vào vận hành."),
          R("Phòng chống tấn công từ chối dịch vụ", FROM4,
            "Hệ thống cung cấp dịch vụ ra Internet phải có giải pháp phát hiện và giảm thiểu tấn công từ chối dịch vụ (DDoS)."),
      ]),
    D("monitor", "Giám sát và phòng thủ an ninh mạng", {4: 13, 5: 13},
      "Hệ thống thông tin cấp độ {level} phải được giám sát an ninh mạng liên tục để phát hiện sớm và ngăn chặn tấn công.",
      [
          R("Thực hiện giám sát và quản lý tập trung an ninh mạng", FROM4,
            "Đơn vị vận hành phải triển khai giám sát tập trung thiết bị mạng, máy chủ, ứng dụng và dịch vụ bằng SIEM hoặc giải pháp tương đương, duy trì giám sát 24/7."),
          R("Thu thập, tương quan và phân tích tập trung nhật ký, cảnh báo từ thiết bị mạng, máy chủ, ứng dụng và giải pháp bảo mật", FROM4,
            "Nhật ký và cảnh báo từ các thành phần phải được thu thập về hệ thống giám sát, tương quan và phân tích để phát hiện chuỗi hành vi tấn công."),
          R("Duy trì giám sát liên tục 24/7", FROM4,
            "Hoạt động giám sát phải được duy trì liên tục 24 giờ mỗi ngày, 7 ngày mỗi tuần bởi nhân sự hoặc dịch vụ được giao."),
          R("Phát hiện hành vi bất thường", FROM4,
            "Hệ thống giám sát phải có khả năng phát hiện hành vi bất thường so với trạng thái hoạt động bình thường đã xác lập."),
          R("Cảnh báo và xử lý sự kiện an ninh mạng", FROM4,
            "Sự kiện an ninh mạng phải được cảnh báo tới người phụ trách và xử lý theo quy trình trong thời hạn quy định."),
          R("Săn lùng mối đe dọa chủ động", ONLY5,
            "Đơn vị vận hành phải chủ động săn lùng mối đe dọa trong hệ thống {review} dựa trên thông tin về mối đe dọa."),
      ]),
    D("staff", "Nhân sự vận hành, quản trị hệ thống, bảo vệ an ninh mạng", {1: 13, 2: 13, 3: 13, 4: 14, 5: 14},
      "Hệ thống thông tin cấp độ {level} phải có nhân sự được phân công vận hành, quản trị và bảo vệ an ninh mạng, được đào tạo phù hợp.",
      [
          R("Bố trí bộ phận, nhân sự phụ trách an ninh mạng", ALL,
            "Chủ quản hệ thống thông tin phải bố trí bộ phận hoặc nhân sự phụ trách vận hành, quản trị và bảo vệ an ninh mạng cho hệ thống."),
          R("Đào tạo, phổ biến, nâng cao nhận thức và kỹ năng về an ninh mạng cho người sử dụng, nhân sự vận hành và quản trị hệ thống", ALL,
            "Người sử dụng được phổ biến nâng cao nhận thức về an ninh mạng {review}; nhân sự vận hành, quản trị được đào tạo kỹ năng chuyên môn phù hợp với nhiệm vụ."),
          R("Quản lý nhân sự khi tuyển dụng, thay đổi vị trí và nghỉ việc", FROM4,
            "Nhân sự được thẩm tra trước khi giao nhiệm vụ quan trọng; quyền truy cập được điều chỉnh ngay khi thay đổi vị trí và thu hồi khi nghỉ việc."),
          R("Diễn tập, kiểm tra năng lực nhân sự định kỳ", ONLY5,
            "Nhân sự vận hành, bảo vệ an ninh mạng được kiểm tra năng lực và tham gia diễn tập {review}."),
      ]),
    D("vendor", "Quản lý nhà cung cấp sản phẩm, dịch vụ", {1: 14, 2: 14, 3: 14, 4: 15, 5: 15},
      "Nhà cung cấp sản phẩm, dịch vụ cho hệ thống thông tin cấp độ {level} phải được lựa chọn, ràng buộc trách nhiệm và giám sát về an ninh mạng.",
      [
          R("Thiết lập và duy trì danh mục nhà cung cấp", FROM4,
            "Đơn vị vận hành phải kiểm kê nhà cung cấp sản phẩm, dịch vụ cùng phạm vi cung cấp và đầu mối liên hệ."),
          R("Yêu cầu an ninh mạng trong hợp đồng với nhà cung cấp", FROM4,
            "Hợp đồng với nhà cung cấp phải có điều khoản về bảo mật thông tin, báo cáo sự cố và trách nhiệm khi vi phạm."),
          R("Đánh giá nhà cung cấp trước khi lựa chọn", FROM4,
            "Năng lực bảo đảm an ninh mạng của nhà cung cấp phải được đánh giá trước khi lựa chọn."),
          R("Giám sát, đánh giá định kỳ nhà cung cấp", FROM4,
            "Việc tuân thủ yêu cầu an ninh mạng của nhà cung cấp phải được giám sát và đánh giá {review}."),
          R("Chấm dứt dịch vụ và thu hồi quyền truy cập của nhà cung cấp", FROM4,
            "Khi kết thúc hợp đồng, quyền truy cập của nhà cung cấp phải được thu hồi và dữ liệu được bàn giao hoặc xóa an toàn."),
      ],
      no_requirements={
          1: "Khuyến khích chủ quản hệ thống thông tin cấp độ 1 lựa chọn nhà cung cấp có uy tín và ghi nhận trách nhiệm bảo mật trong hợp đồng; tiêu chuẩn không quy định yêu cầu bắt buộc ở cấp độ này.",
          2: "Khuyến khích chủ quản hệ thống thông tin cấp độ 2 kiểm kê nhà cung cấp và đưa điều khoản bảo mật vào hợp đồng; tiêu chuẩn không quy định yêu cầu bắt buộc ở cấp độ này.",
          3: "Khuyến khích chủ quản hệ thống thông tin cấp độ 3 kiểm kê, đánh giá nhà cung cấp và đưa điều khoản bảo mật vào hợp đồng; yêu cầu bắt buộc về quản lý nhà cung cấp áp dụng từ cấp độ 4.",
      }),
    D("appsec", "Phát triển ứng dụng an toàn", {3: 16, 4: 16, 5: 16},
      "Ứng dụng của hệ thống thông tin cấp độ {level} phải được phát triển theo quy trình bảo đảm an ninh mạng trong toàn bộ vòng đời.",
      [
          R("Xây dựng quy trình phát triển ứng dụng an toàn", FROM3,
            "Tổ chức phát triển ứng dụng phải có quy trình tích hợp yêu cầu an ninh mạng vào các giai đoạn phân tích, thiết kế, lập trình, kiểm thử và triển khai."),
          R("Xác định yêu cầu an toàn cho ứng dụng", FROM3,
            "Yêu cầu về xác thực, phân quyền, kiểm tra dữ liệu đầu vào, ghi nhật ký và mã hóa phải được xác định trong tài liệu yêu cầu của ứng dụng."),
          R("Kiểm tra mã nguồn và kiểm thử bảo mật ứng dụng", FROM3,
            "Mã nguồn phải được kiểm tra và ứng dụng được kiểm thử bảo mật trước khi phát hành."),
          R("Quản lý thư viện, thành phần của bên thứ ba", FROM3,
            "Thư viện, thành phần của bên thứ ba phải được kiểm kê, theo dõi lỗ hổng và cập nhật."),
          R("Tách biệt môi trường phát triển, kiểm thử và vận hành", FROM4,
            "Môi trường phát triển, kiểm thử và vận hành phải được tách biệt; người phát triển không có quyền thay đổi trực tiếp môi trường vận hành."),
          R("Bảo vệ mã nguồn và khóa bí mật của ứng dụng", FROM4,
            "Mã nguồn được lưu trong kho có kiểm soát truy cập; khóa bí mật, mật khẩu không được ghi trong mã nguồn."),
          R("Quản lý phiên bản và phát hành ứng dụng", FROM4,
            "Mỗi phiên bản phát hành phải được đánh số, ghi nhận thay đổi và có phương án quay lui."),
          R("Đào tạo lập trình an toàn cho đội ngũ phát triển và đánh giá định kỳ năng lực lập trình an toàn của nhân sự phát triển ứng dụng", FROM4,
            "Nhân sự phát triển ứng dụng phải được đào tạo về lập trình an toàn và được đánh giá năng lực {review}."),
          R("Bảo vệ ứng dụng web bằng tường lửa ứng dụng", FROM4,
            "Ứng dụng web cung cấp ra Internet phải được bảo vệ bằng tường lửa ứng dụng web (WAF) hoặc giải pháp tương đương."),
      ]),
    D("incident", "Quản trị ứng phó sự cố an ninh mạng", {1: 15, 2: 15, 3: 15, 4: 17, 5: 17},
      "Sự cố an ninh mạng của hệ thống thông tin cấp độ {level} phải được phát hiện, báo cáo và ứng phó kịp thời theo quy trình.",
      [
          R("Thiết lập và duy trì lực lượng ứng phó sự cố", ALL,
            "Chủ quản hệ thống thông tin phải thành lập hoặc chỉ định lực lượng ứng phó sự cố, có đầu mối liên hệ 24/7."),
          R("Thiết lập và duy trì quy trình ứng phó sự cố", ALL,
            "Quy trình ứng phó sự cố phải quy định các bước phát hiện, phân loại, ngăn chặn, xử lý, khôi phục và báo cáo; quy trình được diễn tập {review}."),
          R("Báo cáo sự cố an ninh mạng", ALL,
            "Sự cố an ninh mạng phải được báo cáo cho chủ quản và cơ quan chức năng theo quy định."),
          R("Phân loại và xác định mức độ sự cố", FROM4,
            "Sự cố phải được phân loại và xác định mức độ theo tiêu chí đã ban hành để quyết định phương án ứng phó."),
          R("Thu thập, bảo quản chứng cứ sự cố", FROM4,
            "Chứng cứ liên quan đến sự cố phải được thu thập, bảo quản bảo đảm tính toàn vẹn để phục vụ điều tra."),
          R("Diễn tập ứng phó sự cố định kỳ", FROM4,
            "Lực lượng ứng phó sự cố phải tham gia diễn tập theo kịch bản sát thực tế {review}."),
          R("Rút kinh nghiệm sau sự cố", FROM4,
            "Sau mỗi sự cố phải tổ chức rút kinh nghiệm và cập nhật biện pháp phòng ngừa."),
      ]),
    D("testing", "Quản lý kiểm tra an ninh mạng", {3: 17, 4: 18, 5: 18},
      "Hệ thống thông tin cấp độ {level} phải được kiểm tra, đánh giá an ninh mạng định kỳ và khắc phục tồn tại.",
      [
          R("Thiết lập và duy trì chương trình kiểm tra an ninh mạng", FROM3,
            "Đơn vị vận hành phải lập kế hoạch kiểm tra, đánh giá an ninh mạng hằng năm, xác định phạm vi, nội dung và tần suất kiểm tra."),
          R("Thiết lập và duy trì một chương trình kiểm thử xâm nhập", FROM3,
            "Hệ thống phải được kiểm thử xâm nhập từ bên ngoài và bên trong {review} hoặc khi có thay đổi lớn."),
          R("Rà quét lỗ hổng bảo mật định kỳ", FROM3,
            "Toàn bộ thành phần của hệ thống phải được rà quét lỗ hổng bảo mật {review}."),
          R("Đánh giá cấu hình an toàn định kỳ", FROM3,
            "Cấu hình của thiết bị, máy chủ và ứng dụng phải được đánh giá so với cấu hình cơ sở {review}."),
          R("Khắc phục tồn tại sau kiểm tra", FROM3,
            "Tồn tại phát hiện qua kiểm tra phải có kế hoạch khắc phục, người chịu trách nhiệm và được kiểm tra lại sau khắc phục."),
      ]),
]

# Annex A, physical security: (title, levels, text). Items are numbered per level in list order.
ANNEX = [
    ("Kiểm soát ra vào khu vực đặt hệ thống", ALL,
     "Khu vực đặt thiết bị của hệ thống thông tin cấp độ {level} phải có biện pháp kiểm soát ra vào; chỉ người được phép mới được vào."),
    ("Bảo vệ nguồn điện", ALL,
     "Thiết bị quan trọng phải được cấp nguồn qua bộ lưu điện (UPS) đủ thời gian để tắt an toàn hoặc chuyển sang nguồn dự phòng."),
    ("Phòng chống cháy nổ", ALL,
     "Khu vực đặt thiết bị phải có thiết bị báo cháy và chữa cháy phù hợp với thiết bị điện tử."),
    ("Kiểm soát nhiệt độ, độ ẩm", ALL,
     "Nhiệt độ, độ ẩm tại khu vực đặt thiết bị phải được duy trì trong ngưỡng khuyến nghị của nhà sản xuất."),
    ("Giám sát bằng camera", FROM2,
     "Lối ra vào và khu vực đặt thiết bị phải được giám sát bằng camera; dữ liệu camera được lưu {retention}."),
    ("Ghi nhận khách ra vào", FROM2,
     "Khách ra vào khu vực đặt thiết bị phải được đăng ký, có người đi cùng và được ghi nhận thời gian."),
    ("Nguồn điện dự phòng", FROM3,
     "Hệ thống phải có nguồn điện dự phòng (máy phát điện hoặc đường điện thứ hai) bảo đảm hoạt động liên tục."),
    ("Phòng chống ngập nước và thiên tai", FROM3,
     "Khu vực đặt thiết bị phải có biện pháp phòng chống ngập nước, sét và thiên tai phù hợp với địa điểm."),
    ("Bảo vệ đường cáp", FROM3,
     "Cáp nguồn và cáp mạng phải được bố trí, bảo vệ để tránh bị xâm phạm, hư hỏng."),
    ("Trung tâm dữ liệu đạt tiêu chuẩn", FROM3,
     "Hệ thống thông tin cấp độ {level} phải được đặt tại trung tâm dữ liệu đáp ứng TCVN 9250:2021 hoặc tiêu chuẩn tương đương."),
]
