CREATE TABLE IF NOT EXISTS `network` (
  `name` varchar(64) NOT NULL COMMENT '网络ID',
  `owner` bigint NOT NULL COMMENT '属主的ID',
  `title` varchar(255) NOT NULL DEFAULT '' COMMENT '网络显示名称',
  `props` json NULL DEFAULT NULL COMMENT '属性',
  `country` varchar(64) NOT NULL DEFAULT '' COMMENT '国家',
  `province` varchar(64) NOT NULL DEFAULT '' COMMENT '身份',
  `city` varchar(64) NOT NULL DEFAULT '' COMMENT '城市',
  `district` varchar(64) NOT NULL DEFAULT '' COMMENT '区县',
  `created` bigint NOT NULL COMMENT '创建时间（毫秒级时间戳）',
  `updated` bigint NOT NULL COMMENT '更新时间（毫秒级时间戳）',
  PRIMARY KEY (`name`),
  KEY `owner` (`owner`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
